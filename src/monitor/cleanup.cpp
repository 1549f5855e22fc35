#include "monitor/cleanup.h"

#include <exception>
#include <filesystem>
#include <set>

#include "const/client_const.h"
#include "const/monitor_loop_const.h"
#include "db/db.h"
#include "log/log.h"
#include "monitor/edit_state.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "util/path_text.h"

namespace tilvo::monitor {

namespace mc = monitor_const;
using client_const::CTX_UTIL;

namespace {

// The records here are not linked to their users (no client, no token read), but a file they
// rescue belongs in its user's folder of the Desktop rescue folder: the user's name and domain
// come from the user row without its secret. Without them the rescue names the folder as it
// does for any record without a user.
void name_rescues(TilvoFile& record) {
    try {
        auto user = db::get_user_identity(record.local_user_id);
        if (!user) return;
        record.username = user->username;
        record.set_pelnor_domain(user);
    } catch (...) {
        // a record without user name and domain
    }
}

}  // namespace

std::vector<std::string> cleanup(bool at_startup) {
    std::vector<std::string> open_files;
    for (const db::FileRow& row : db::get_all_files()) {
        TilvoFile record(row);
        name_rescues(record);
        record.update_local_file_status();
        if (record.is_open_for_edit() || record.has_unsaved_change()) {
            open_files.push_back(util::utf8_text(util::path_from_utf8(record.local_path).filename()));
            continue;
        }
        if (!record.is_already_uploaded() && !record.is_very_old()) continue;
        try {
            log::info(mc::MSG_STALE_FILE, CTX_UTIL, log::arg("tv", clean(record.text())));
            if (!record.process_delete(false)) {
                log::warn(mc::MSG_STALE_KEPT, CTX_UTIL, log::arg("tv", clean(record.text())));
                continue;
            }
            db::delete_file(record.fs_path, record.local_user_id);
        } catch (...) {
            log::error(mc::MSG_CANNOT_CLEANUP, CTX_UTIL, clean(log::describe_exception(std::current_exception())));
        }
    }
    // Edit folders that no row owns: replaced edits whose copies were not handled yet, and
    // downloads that never finished (only at start-up, when none can be running).
    std::set<std::string> owned;
    for (const db::FileRow& row : db::get_all_files()) owned.insert(util::utf8_text(util::path_from_utf8(row.local_path).parent_path()));
    sweep_unowned_folders(owned, at_startup);
    return open_files;
}

}  // namespace tilvo::monitor
