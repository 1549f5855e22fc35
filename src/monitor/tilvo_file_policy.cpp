// The processing pass of an edited file: the fixed sequence of policies that uploads a changed
// copy, takes, renews and releases the server lock, deletes the copy and its edit folder once
// everything is saved and seen, rescues stray files, and ends with the retry back-off of the
// user's client. The record's status is the state of the edit; this file owns its changes
// (the upload's own change is in tilvo_file_calls.cpp).
//
// Monitor thread only (the start-up sweep and the quit check call process_delete on records of
// their own). Nothing here holds a lock across a server or database call.
#include <exception>
#include <system_error>

#include "const/client_const.h"
#include "const/db_const.h"
#include "const/monitor_const.h"
#include "log/log.h"
#include "monitor/dataguard.h"
#include "monitor/discard.h"
#include "monitor/lock_cache.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "monitor/tilvo_file_store.h"
#include "util/file_info.h"
#include "util/paths.h"
#include "util/platform.h"
#include "util/path_text.h"

namespace tilvo::monitor {

namespace fs = std::filesystem;
namespace mc = tilvo::monitor_const;
namespace dc = tilvo::db_const;
using tilvo::client_const::CTX_MONITOR;

namespace {

// Removes the upload copy on every way out of the upload.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() { util::silent_remove(path); }
};

// The status after a successful lock (or the third counted failure of one).
std::string locked_status(const std::string& status) {
    return status == dc::STATUS_LOCKED_AND_UPLOADED || status == dc::STATUS_UNLOCKED_AND_UPLOADED
               ? dc::STATUS_LOCKED_AND_UPLOADED
               : dc::STATUS_LOCKED;
}

}  // namespace

// The pass counter is a byte.
static_assert(mc::PRESERVE_UNEXPECTED_POLICY_INTERVAL > 0 && mc::PRESERVE_UNEXPECTED_POLICY_INTERVAL <= 256);

void TilvoFile::process_file() {
    _proc_counter = static_cast<std::uint8_t>((_proc_counter + 1) % mc::PRESERVE_UNEXPECTED_POLICY_INTERVAL);
    if (!is_local_file_available()) return;
    upload_file_policy();
    if (!retain_lock_policy()) release_lock_policy();
    if (delete_local_file_policy()) throw DiscardFileException();
    preserve_unexpected_fiels_policy();

    if (push_success) {
        reset_connection();
        return;
    }
    increase_timeout();
    if (retries_exceeded()) {
        log::error(mc::MSG_MAX_RETRIES, CTX_MONITOR, clean(fs_path));
        if (give_up_processing()) throw DiscardFileException();
        log::warn(mc::MSG_GIVE_UP_KEPT, CTX_MONITOR, clean(local_path));
    }
}

bool TilvoFile::is_local_file_available() {
    if (!local_file_status.is_deleted) return true;
    if (local_file_status.should_cleanup()) {
        log_pct(log::Level::info, mc::MSG_CLEANUP_MISSING, CTX_MONITOR,
                {log::repr(fs_path), log::to_text(local_user_id)});
        process_delete(true);
        throw DiscardFileException();
    }
    return false;
}

bool TilvoFile::upload_file_policy() {
    if (!is_modified()) return false;
    // Read only a settled file: a writer in the middle of a save would give a torn upload.
    if (!local_file_status.is_settled()) return false;
    const UploadCopy copy = make_upload_copy();  // a failing copy ends the pass
    switch (copy.outcome) {
        case CopyOutcome::copied: {
            RemoveOnExit remove{copy.path};
            process_push(copy.path, copy.stamp.mtime_seconds(), copy.checksum, copy.stamp);
            return true;
        }
        case CopyOutcome::moved:
            log::info(mc::MSG_CHANGED_WHILE_READ, CTX_MONITOR, clean(local_path));
            return false;
        case CopyOutcome::empty:
            // Never uploaded; the write that follows a truncation is a new stamp.
            return false;
        case CopyOutcome::unchanged:
            break;
    }
    mtime = copy.stamp.mtime_seconds();
    set_synced_stamp(copy.stamp);
    content_differs = false;
    log::info(mc::MSG_MTIME_WITHOUT_CHANGE, CTX_MONITOR, clean(local_path), mtime);
    return false;
}

bool TilvoFile::retain_lock_policy() {
    if (lock_unlock_attempts_exceeded()) return false;
    if (!is_held_open()) return false;
    const bool initial = is_downloaded_and_open_for_edit();
    // Held while no server lock is: locked at once, whenever the last lock was.
    const bool relock = !initial && !is_locked_in_fs();
    const bool refresh = !initial && !relock && is_lock_refresh_required();
    if (!initial && !relock && !refresh) return false;

    const char* kind = initial ? mc::LOCK_KIND_INITIAL : relock ? mc::LOCK_KIND_RELOCK : mc::LOCK_KIND_REFRESH;
    log::info(mc::MSG_RETAIN_LOCK, CTX_MONITOR, kind, status(), clean(fs_path));
    const LockOutcome outcome = _lock_file();
    lock_token = outcome.lock_token;
    set_fs_refresh(outcome.fs_refresh);
    if (outcome.succeeded) {
        _register_lock_success();
    } else if (_register_lock_unlock_failed(mc::ACTION_LOCK)) {
        // The attempts are exhausted: go on as if locked, so that the document's closing is
        // followed by one unlock call. The lock-refresh time is not recorded.
        set_status(locked_status(status()));
        commit_state();
    }
    return true;
}

void TilvoFile::_register_lock_success() {
    set_status(locked_status(status()));
    lock_attempts = 0;
    commit_state();
    lock_cache::update_lock_refresh_timestamp(local_file_token);
    log::info(mc::MSG_LOCK_SUCCEEDED, CTX_MONITOR, clean(fs_path), clean(lock_token));
}

bool TilvoFile::_register_lock_unlock_failed(const std::string& action) {
    if (!push_success) return false;  // the back-off counts this failure instead
    ++lock_attempts;
    log::warn(mc::MSG_ACTION_FAILED, CTX_MONITOR, action, clean(fs_path), lock_attempts);
    if (lock_attempts >= mc::MAX_LOCK_ATTEMPTS) {
        log::warn(mc::MSG_DISABLING_LOCK_POLICIES, CTX_MONITOR, mc::MAX_LOCK_ATTEMPTS);
        return true;
    }
    return false;
}

bool TilvoFile::release_lock_policy() {
    if (!is_let_go() || !is_locked_in_fs()) return false;
    // A save that has not settled yet is uploaded under the lock first (the loop looks again
    // within the tick).
    if (awaits_settling()) return false;
    log_pct(log::Level::info, mc::MSG_PROCESS_UNLOCK, CTX_MONITOR, {log::repr(local_path), log::repr(fs_path)});
    const LockOutcome outcome = _unlock_file();
    lock_token = outcome.lock_token;
    set_fs_refresh(outcome.fs_refresh);
    if (outcome.succeeded) {
        set_status(dc::STATUS_PENDING_DELETE);
    } else {
        _register_lock_unlock_failed(mc::ACTION_UNLOCK);
        if (retries_exceeded() || lock_unlock_attempts_exceeded()) set_status(dc::STATUS_PENDING_DELETE);
    }
    commit_state();
    return true;
}

bool TilvoFile::delete_local_file_policy() {
    if (is_let_go() && is_ready_for_cleanup() && is_refreshed_in_fs()) return process_delete(false);
    return false;
}

bool TilvoFile::process_delete(bool give_up_processing) {
    const fs::path copy = util::path_from_utf8(local_path);
    if (!give_up_processing) {
        // A file of the folder that an application still holds (a copy saved under another
        // name and still edited) keeps the whole edit: it is copied to the Desktop when it
        // changed, and the deletion waits.
        if (const auto held = dataguard::find_file_held_open(copy.parent_path())) {
            if (!held_open_logged) log::info(mc::MSG_FOLDER_FILE_HELD, CTX_MONITOR, clean(util::lossy_utf8_text(*held)));
            held_open_logged = true;
            move_non_uploaded_files(true);
            return false;
        }
        held_open_logged = false;
    }
    log_pct(log::Level::info, mc::MSG_PROCESS_DELETE, CTX_MONITOR, {log::repr(local_path), log::repr(fs_path)});
    try {
        if (fs::exists(copy)) {
            // The stamp, or after a restart the content, decides: whole seconds cannot tell a
            // save made within the second of the last upload or download.
            if (copy_unchanged()) {
                fs::remove(copy);
            } else if (!give_up_processing) {
                log::info(mc::MSG_MODIFIED_DURING_DELETE, CTX_MONITOR, clean(local_path));
                return false;  // is_modified holds: the monitor uploads it
            } else if (!rescue_file(copy, std::nullopt)) {
                return false;  // the changed copy stays where it is (copied when its program holds it)
            }
        } else {
            log::info(mc::MSG_PATH_DOES_NOT_EXIST, CTX_MONITOR, log::arg(mc::ARG_LOCAL_PATH, clean(local_path)));
        }
    } catch (const fs::filesystem_error& e) {
        log_pct(log::Level::warning, mc::MSG_UNABLE_TO_DELETE, CTX_MONITOR, {log::repr(local_path), e.what()});
        return false;
    }
    log_pct(log::Level::info, mc::MSG_DELETED, CTX_MONITOR, {log::repr(local_path)});

    if (!move_non_uploaded_files()) return false;  // the folder keeps what could not be rescued
    const fs::path folder = copy.parent_path();
    std::error_code ec;
    fs::remove_all(folder, ec);
    log_pct(log::Level::info, mc::MSG_DELETED, CTX_MONITOR, {log::repr(util::utf8_text(folder))});
    return true;
}

void TilvoFile::preserve_unexpected_fiels_policy() {
    bool due = _proc_counter % mc::PRESERVE_UNEXPECTED_POLICY_INTERVAL == 0;
    if (!due && held_copies.empty()) return;
    const auto changes = util::platform_obj().folder_changes(util::path_from_utf8(local_path).parent_path());
    // No entry of the folder was created, written, renamed or deleted since the last look: it
    // holds nothing new to rescue (the deletion of the edit rescues whatever is left anyway).
    const bool quiet = changes && *changes != 0 && *changes == held_copies_changes_seen;
    if (held_copies.empty()) {
        due = due && !quiet;
    } else {
        // A file rescued as a copy while still edited is copied again as soon as the folder
        // changes, not a minute later.
        due = due || !quiet;
    }
    if (!due) return;
    if (local_file_status.is_deleted || is_ready_for_cleanup()) return;
    held_copies_changes_seen = changes.value_or(0);
    move_non_uploaded_files(true);
}

bool TilvoFile::give_up_processing() {
    set_status(dc::STATUS_PENDING_DELETE);
    lock_token = dc::LOCK_TOKEN_DEFAULT;
    commit_state();
    if (process_delete(true)) return true;
    // Whatever else failed, the record goes unless the copy still holds changes that neither
    // the server nor the rescue folder took away: those stay watched, with their row.
    try {
        std::error_code ec;
        const bool present = fs::exists(util::path_from_utf8(local_path), ec);
        return !ec && (!present || copy_unchanged());
    } catch (const std::system_error&) {
        return false;
    }
}

// Declared with the registry, which hands the retired records out.

bool retire_record(TilvoFile& record) {
    try {
        log::info(mc::MSG_RETIRING, CTX_MONITOR, record.text());
        record.retired = true;
        return record.process_delete(true);
    } catch (...) {
        log::exception(mc::MSG_CANNOT_RETIRE, CTX_MONITOR, record.text());
        return false;
    }
}

}  // namespace tilvo::monitor
