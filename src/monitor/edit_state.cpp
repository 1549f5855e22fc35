#include "monitor/edit_state.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "const/client_const.h"
#include "const/db_const.h"
#include "const/http_client_const.h"
#include "const/monitor_const.h"
#include "const/service_const.h"
#include "log/log.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "util/file_info.h"
#include "util/json.h"
#include "util/paths.h"
#include "platform/files.h"
#include "util/path_text.h"

namespace tilvo::monitor {

namespace fs = std::filesystem;
namespace mc = tilvo::monitor_const;
using tilvo::client_const::CTX_UTIL;

namespace {

using mc::EDIT_STATE_CHECKSUM;
using mc::EDIT_STATE_DOCUMENT;
using mc::EDIT_STATE_DOMAIN;
using mc::EDIT_STATE_FS_PATH;
using mc::EDIT_STATE_USERNAME;

// Whether some file of the folder (its sub-folders included) is held open by an application.
bool folder_in_use(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && util::is_locked(it->path())) return true;
    }
    return false;
}

}  // namespace

fs::path edit_state_path(const fs::path& folder) { return folder / mc::EDIT_STATE_FILENAME; }

void write_edit_state(const fs::path& folder, const EditState& state) {
    const nlohmann::ordered_json body = {{EDIT_STATE_DOCUMENT, state.document}, {EDIT_STATE_FS_PATH, state.fs_path},
                                         {EDIT_STATE_USERNAME, state.username}, {EDIT_STATE_DOMAIN, state.domain},
                                         {EDIT_STATE_CHECKSUM, state.checksum}};
    const fs::path target = edit_state_path(folder);
    fs::path temporary = target;
    temporary += mc::EDIT_STATE_TEMP_SUFFIX;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << util::json_dumps(body);
        out.close();
        if (!out) throw fs::filesystem_error(mc::ERR_EDIT_STATE_WRITE, temporary, std::make_error_code(std::errc::io_error));
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    platform::replace_file(temporary, target);
}

std::optional<EditState> read_edit_state(const fs::path& folder) {
    std::ifstream in(edit_state_path(folder), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (!body.is_object()) return std::nullopt;
    const auto member = [&body](const char* key) -> std::optional<std::string> {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    EditState state;
    for (auto [key, field] : {std::pair{EDIT_STATE_DOCUMENT, &state.document}, std::pair{EDIT_STATE_FS_PATH, &state.fs_path},
                              std::pair{EDIT_STATE_USERNAME, &state.username}, std::pair{EDIT_STATE_DOMAIN, &state.domain},
                              std::pair{EDIT_STATE_CHECKSUM, &state.checksum}}) {
        auto value = member(key);
        if (!value) return std::nullopt;
        *field = std::move(*value);
    }
    // The document is a name inside the folder, nothing else.
    if (state.document.empty() || util::utf8_text(util::path_from_utf8(state.document).filename()) != state.document ||
        state.document == "." || state.document == "..") {
        return std::nullopt;
    }
    return state;
}

void update_edit_state_checksum(const fs::path& document, const std::string& checksum) {
    const fs::path folder = document.parent_path();
    try {
        std::optional<EditState> state = read_edit_state(folder);
        if (!state) return;  // an edit folder made before state files: its row tracks it
        state->checksum = checksum;
        write_edit_state(folder, *state);
    } catch (const std::exception& e) {
        log::warn(mc::MSG_EDIT_STATE_NOT_UPDATED, client_const::CTX_MONITOR, clean(util::utf8_text(folder)), clean(e.what()));
    }
}

UnownedSweep sweep_unowned_folders(const std::set<std::string>& owned, bool with_downloads) {
    UnownedSweep done;
    std::vector<fs::path> folders;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(util::get_temp_folder(), ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec) && !owned.count(util::utf8_text(it->path()))) {
                folders.push_back(it->path());
            }
        }
    } catch (...) {
        log::exception(mc::MSG_UNOWNED_SWEEP_FAILED, CTX_UTIL);
        return done;
    }
    for (const fs::path& folder : folders) {
        try {
            const std::optional<EditState> state = read_edit_state(folder);
            if (!with_downloads) {
                // While the service runs, a folder without a state file may be a download in
                // progress, and one with a fresh state file an edit about to get its row.
                if (!state) continue;
                std::error_code age_ec;
                const auto written = fs::last_write_time(edit_state_path(folder), age_ec);
                if (age_ec || fs::file_time_type::clock::now() - written < std::chrono::duration<double>(mc::UNOWNED_MIN_AGE)) {
                    continue;
                }
            }
            if (folder_in_use(folder)) {
                log::info(mc::MSG_UNOWNED_IN_USE, CTX_UTIL, clean(util::utf8_text(folder)));
                ++done.kept;
                continue;
            }
            // A record of the folder: the document (or, without a state file, the partial
            // download's name, which is never a document) and what is known of its user.
            db::FileRow row;
            row.local_path = util::utf8_text(folder / util::path_from_utf8(state ? state->document : std::string(service_const::DOWNLOAD_FNAME)));
            row.fs_path = state ? state->fs_path : "";
            row.checksum = state ? state->checksum : "";
            row.status = db_const::STATUS_PENDING_DELETE;
            TilvoFile record(row);
            if (state) {
                if (!state->username.empty()) record.username = state->username;
                if (!state->domain.empty()) record.domain = state->domain;
            }
            log::info(mc::MSG_UNOWNED_FOLDER, CTX_UTIL, clean(util::utf8_text(folder)), clean(record.text()));
            for (const char* suffix : {"", http_client_const::DOWNLOAD_SUFFIX}) {
                fs::path partial = folder / service_const::DOWNLOAD_FNAME;
                partial += suffix;
                util::silent_remove(partial);
            }
            std::error_code ec;
            const bool had_document = state && fs::exists(util::path_from_utf8(record.local_path), ec);
            const bool changed = had_document && !record.copy_unchanged();
            // Without a row the stored time is unknown: only the checksum tells an unchanged copy.
            if (record.process_delete(true)) {
                ++done.removed;
                if (changed) ++done.rescued;
            } else {
                ++done.kept;
            }
        } catch (...) {
            log::exception(mc::MSG_UNOWNED_FAILED, CTX_UTIL, clean(util::utf8_text(folder)));
            ++done.kept;
        }
    }
    return done;
}

}  // namespace tilvo::monitor
