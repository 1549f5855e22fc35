// The rescue of the files of an edit that would otherwise be lost: stray files beside the
// document, and the document itself when its changes can never be uploaded.
#include <chrono>
#include <string>
#include <system_error>

#include "api/cfs.h"
#include "const/client_const.h"
#include "const/monitor_const.h"
#include "const/notify_const.h"
#include "const/path_const.h"
#include "log/log.h"
#include "monitor/dataguard.h"
#include "monitor/editor_files.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "notify/notify.h"
#include "util/file_info.h"
#include "util/path_text.h"

namespace tilvo::monitor {

namespace fs = std::filesystem;
namespace pc = tilvo::path_const;
namespace mc = tilvo::monitor_const;
namespace nc = tilvo::notify_const;
using tilvo::client_const::CTX_MONITOR;

namespace {

struct Stamp {
    std::int64_t stamp_ns;
    std::uintmax_t size;
};
// The modification time (nanoseconds) and size of a file; nothing when unreadable.
std::optional<Stamp> file_stamp(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return Stamp{std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), size};
}

// Whether a held file's last copy was taken of the file in this state.
bool same_state(const TilvoFile::HeldCopy& copy, const Stamp& stamp) {
    return copy.stamp_ns == stamp.stamp_ns && copy.size == stamp.size;
}

// A name part of the user's rescue folder: made safe, "unknown" when the record lacks it.
std::string user_folder_part(const std::optional<std::string>& value) {
    if (!value || value->empty()) return pc::RESCUE_UNKNOWN_PART;
    return dataguard::safe_path_component(*value);
}

// The folder part of a server path ("" for a bare name, "/" for a file of the root folder).
std::string server_folder(const std::string& fs_path) {
    const std::size_t slash = fs_path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return fs_path.substr(0, slash);
}

}  // namespace

bool TilvoFile::_move_to_desktop_and_notify(const fs::path& local_path, const std::optional<fs::path>& base_tmp_dir,
                                            bool keep_source) {
    // The name of a stray file comes from any program: shown and rescued under its lossy text.
    const std::string name = util::lossy_utf8_text(local_path.filename());

    // A file found in a sub-folder of the edit folder keeps its path below the edit folder.
    std::string below;
    if (base_tmp_dir) {
        const fs::path rel = local_path.parent_path().lexically_relative(*base_tmp_dir);
        if (!rel.empty() && rel != "." && *rel.begin() != "..") {
            for (const fs::path& part : rel) below += util::lossy_utf8_text(part) + "/";
        }
    }
    std::string folder = server_folder(fs_path);
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    const std::string server_path = folder + "/" + below + name;

    const std::string user_domain =
        log::safe_format(pc::RESCUE_USER_DOMAIN, {{user_folder_part(username()), user_folder_part(domain())}, {}});
    const auto stamp = file_stamp(local_path);
    const dataguard::Placed placed =
        keep_source ? (dataguard::copy_to_desktop(user_domain, local_path, server_path) ? dataguard::Placed::copied
                                                                                         : dataguard::Placed::none)
                    : dataguard::rescue_to_desktop(user_domain, local_path, server_path);
    if (placed == dataguard::Placed::none) return false;
    if (placed == dataguard::Placed::copied) {
        // The file stays with its program: the state its copy holds, so that only a change is
        // copied again. A file that changed while it was copied matches no state: copied again,
        // and moved, not dropped, once let go.
        const auto after = file_stamp(local_path);
        const bool steady = stamp && after && after->stamp_ns == stamp->stamp_ns && after->size == stamp->size;
        held_copies[util::lossy_utf8_text(local_path)] =
            steady ? HeldCopy{stamp->stamp_ns, stamp->size, util::get_checksum(local_path)} : HeldCopy{};
    }

    const std::string cfs_url = pelnor_obj ? pelnor_obj->cfs_url() : domain().value_or("");
    notify::send_message(nc::STATUS_MOVING_TO_DESKTOP, name, std::nullopt,
                         log::safe_format(nc::MSG_SUBTITLE_COULD_NOT_SAVE, {{name}, {}}),
                         {{nc::VAL_CFS_URL, cfs_url}});
    return placed == dataguard::Placed::moved || keep_source;
}

bool TilvoFile::rescue_file(const fs::path& p, const std::optional<fs::path>& base_tmp_dir) {
    const std::string key = util::lossy_utf8_text(p);
    if (auto known = held_copies.find(key); known != held_copies.end()) {
        const auto stamp = file_stamp(p);
        if (stamp && same_state(known->second, *stamp) && util::get_checksum(p) == known->second.checksum) {
            // Its last copy holds all of it: it goes, or stays while its program keeps it.
            std::error_code ec;
            fs::remove(p, ec);
            if (ec) return false;
            held_copies.erase(known);
            return true;
        }
    }
    if (base_tmp_dir) log::info(pc::MSG_FOUND_NON_UPLOADED, CTX_MONITOR, log::arg("path", p));
    const bool moved = _move_to_desktop_and_notify(p, base_tmp_dir);
    if (moved) held_copies.erase(key);
    return moved;
}

bool TilvoFile::move_non_uploaded_files(bool exclude_local_path) {
    const fs::path folder = util::path_from_utf8(local_path).parent_path();
    const std::string document = util::canonical_path(local_path);
    bool all_moved = true;
    for (const fs::path& p : dataguard::find_non_temp_files(folder, !exclude_local_path)) {
        if (exclude_local_path && util::canonical_path(util::lossy_utf8_text(p)) == document) continue;
        if (util::is_locked(p)) {
            // Still edited: a copy of each new state, and the folder stays.
            all_moved = false;
            const auto stamp = file_stamp(p);
            auto known = held_copies.find(util::lossy_utf8_text(p));
            if (!stamp || (known != held_copies.end() && same_state(known->second, *stamp))) continue;
            log::info(pc::MSG_FOUND_NON_UPLOADED, CTX_MONITOR, log::arg("path", p));
            _move_to_desktop_and_notify(p, folder, true);
            continue;
        }
        // Every file is tried, also after a failure; a closed file that its last copy holds goes.
        const bool moved = rescue_file(p, folder);
        all_moved = all_moved && moved;
    }
    if (exclude_local_path) return all_moved;
    // Before the folder goes: an editor's swap or auto-save file that outlived its editor holds
    // the user's unsaved text and is rescued; one whose editor still runs keeps the folder.
    for (const fs::path& p : dataguard::find_editor_recovery_files(folder)) {
        if (!editor_files::is_orphaned(p)) {
            log::info(mc::MSG_EDITOR_FILE_LIVE, CTX_MONITOR, clean(util::lossy_utf8_text(p)));
            all_moved = false;
            continue;
        }
        log::info(mc::MSG_EDITOR_FILE_ORPHANED, CTX_MONITOR, clean(util::lossy_utf8_text(p)));
        const bool moved = _move_to_desktop_and_notify(p, folder);
        all_moved = all_moved && moved;
    }
    return all_moved;
}

}  // namespace tilvo::monitor
