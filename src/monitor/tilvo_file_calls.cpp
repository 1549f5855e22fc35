// The three server calls of an edited file: lock, unlock and upload. Each classifies every
// outcome of its call, logs it, moves `push_success` and, for the upload, sends the notices and
// commits the new state. Connection errors are logged and thrown again: they end the pass and
// the loop goes offline.
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "api/cfs.h"
#include "const/client_const.h"
#include "const/db_const.h"
#include "const/monitor_const.h"
#include "const/notify_const.h"
#include "http_client/errors.h"
#include "http_client/http_client.h"
#include "monitor/edit_state.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "notify/notify.h"
#include "util/path_text.h"

namespace tilvo::monitor {

namespace fs = std::filesystem;
namespace mc = tilvo::monitor_const;
namespace dc = tilvo::db_const;
using tilvo::client_const::CTX_MONITOR;

namespace {

// The text of the error being handled.
std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return log::describe_exception(std::current_exception());
    }
}

// The lock token of a lock answer 200: the member "lock_token", "" when it is missing. A body
// that is not a JSON object, or a token that is not a text, throws.
std::string lock_token_of(http_client::Response& response) {
    const nlohmann::ordered_json body = response.json();
    if (!body.is_object()) throw std::runtime_error(mc::ERR_LOCK_ANSWER_NOT_OBJECT);
    const auto it = body.find(api_const::KEY_LOCK_TOKEN);
    if (it == body.end()) return dc::LOCK_TOKEN_DEFAULT;
    if (!it->is_string()) throw std::runtime_error(mc::ERR_LOCK_TOKEN_NOT_TEXT);
    return it->get<std::string>();
}

// "canUserLockFile" of a metadata answer; throws when the body is not a JSON object or the
// member is missing or not a boolean.
bool can_user_lock_file(http_client::Response& response) {
    const nlohmann::ordered_json body = response.json();
    if (!body.is_object()) throw std::runtime_error(mc::ERR_METADATA_NOT_OBJECT);
    const auto it = body.find(mc::KEY_CAN_USER_LOCK_FILE);
    if (it == body.end() || !it->is_boolean()) throw std::runtime_error(mc::ERR_METADATA_NO_MEMBER);
    return it->get<bool>();
}

}  // namespace

LockOutcome TilvoFile::_lock_file() {
    LockOutcome result{dc::LOCK_TOKEN_DEFAULT, dc::FS_REFRESH_DEFAULT, false};
    api::Pelnor& pelnor = client();
    std::shared_ptr<http_client::Response> response;
    try {
        response = pelnor.lock_file(fs_path, lock_token);
    } catch (const http_client::ConnectionError& e) {
        log::error(mc::MSG_CONNECTION_ERROR, CTX_MONITOR, clean(e.what()));
        throw;
    } catch (...) {
        push_success = false;
        log::exception(mc::MSG_LOCKING_FAILED_ERROR, CTX_MONITOR, clean(fs_path), clean(current_error_text()));
        return result;
    }

    const long status = response->status_code();
    if (status == mc::HTTP_OK) {
        push_success = true;
        result.lock_token = lock_token_of(*response);  // an unreadable answer ends the pass
        if (!result.lock_token.empty()) result.fs_refresh = dc::FS_REFRESH_REQUIRED;
        result.succeeded = true;
        log::info(mc::MSG_RECEIVED_LOCK_TOKEN, CTX_MONITOR, clean(result.lock_token));
    } else if (status == mc::HTTP_LOCKED) {
        push_success = true;
        bool can_lock = false;
        try {
            auto metadata = pelnor.get_file_metadata(fs_path);  // its status is not examined
            can_lock = can_user_lock_file(*metadata);
        } catch (const http_client::ConnectionError& e) {
            log::error(mc::MSG_METADATA_CONNECTION_ERROR, CTX_MONITOR, clean(fs_path), clean(e.what()));
            throw;
        } catch (...) {
            push_success = false;
            log::exception(mc::MSG_METADATA_FAILED, CTX_MONITOR, clean(fs_path), clean(current_error_text()));
            return result;
        }
        if (can_lock) {
            log::error(mc::MSG_USER_CAN_STILL_EDIT, CTX_MONITOR, clean(username()), clean(fs_path));
            result.lock_token = mc::DUMMY_TOKEN;
            result.succeeded = true;
        }
    } else {
        log::error(mc::MSG_LOCKING_FAILED_STATUS, CTX_MONITOR, clean(fs_path), status,
                   clean(api::headers_for_log(response->headers())));
    }
    return result;
}

LockOutcome TilvoFile::_unlock_file() {
    LockOutcome result{dc::LOCK_TOKEN_DEFAULT, dc::FS_REFRESH_DEFAULT, false};
    api::Pelnor& pelnor = client();
    std::shared_ptr<http_client::Response> response;
    try {
        response = pelnor.unlock_file(fs_path, lock_token);
    } catch (const http_client::ConnectionError& e) {
        log::error(mc::MSG_CONNECTION_ERROR, CTX_MONITOR, clean(e.what()));
        throw;
    } catch (...) {
        push_success = false;
        log::error(mc::MSG_UNLOCKING_FAILED, CTX_MONITOR, clean(fs_path), clean(current_error_text()));
        return result;
    }

    const long status = response->status_code();
    if (status == mc::HTTP_OK || status == mc::HTTP_NOT_FOUND) {  // no such lock or file: released
        push_success = true;
        result.fs_refresh = dc::FS_REFRESH_REQUIRED;
        result.succeeded = true;
    } else {
        log::error(mc::MSG_UNLOCKING_FAILED, CTX_MONITOR, clean(fs_path), status);
    }
    return result;
}

void TilvoFile::process_push(const fs::path& upload_copy_path, std::int64_t new_lastmtime,
                             const std::string& new_checksum, const std::optional<FileStamp>& stamp) {
    log_pct(log::Level::info, mc::MSG_PROCESS_PUSH, CTX_MONITOR, {log::repr(local_path), log::repr(fs_path)});
    const std::string name = util::utf8_text(util::path_from_utf8(local_path).filename());
    notify::send_message(notify_const::STATUS_UPLOADING, name, store_name());

    api::Pelnor& pelnor = client();
    std::shared_ptr<http_client::Response> response;
    try {
        response = pelnor.post_file(fs_path, upload_copy_path);
    } catch (const http_client::ConnectionError& e) {
        log_pct(log::Level::error, mc::MSG_UPLOAD_CONNECTION_ERROR, CTX_MONITOR, {e.what()});
        throw;
    } catch (...) {
        push_success = false;
        log_pct(log::Level::error, mc::MSG_UPLOAD_ERROR, CTX_MONITOR, {current_error_text()});
        notify::send_message(notify_const::STATUS_UPLOAD_FAILED, name, store_name());
        return;
    }

    const long status = response->status_code();
    const std::string headers = api::headers_for_log(response->headers());
    log_pct(log::Level::info, mc::MSG_UPLOAD_ANSWERED, CTX_MONITOR,
            {log::to_text(status), headers, log::repr(fs_path)});
    if (status != mc::HTTP_OK) {
        push_success = false;
        if (status == mc::HTTP_FORBIDDEN) return;
        log_pct(log::Level::error, mc::MSG_UPLOAD_FAILED, CTX_MONITOR, {log::to_text(status), headers, log::repr(fs_path)});
        notify::send_message(notify_const::STATUS_UPLOAD_FAILED, name, store_name());
        return;
    }

    push_success = true;
    log_pct(log::Level::info, mc::MSG_FILE_UPLOADED, CTX_MONITOR, {log::repr(fs_path)});
    if (retired) {
        // A newer edit took the row while this upload ran; its download may predate these
        // bytes. The copy keeps counting as changed, so its handling rescues it.
        notify::send_message(notify_const::STATUS_UPLOADED, name, store_name());
        return;
    }
    set_status(is_locked_in_fs() ? dc::STATUS_LOCKED_AND_UPLOADED : dc::STATUS_UNLOCKED_AND_UPLOADED);
    mtime = new_lastmtime;
    checksum = new_checksum;
    set_synced_stamp(stamp);  // without one, the stored time decides again
    content_differs = false;
    set_fs_refresh(dc::FS_REFRESH_REQUIRED);
    commit_state();
    update_edit_state_checksum(util::path_from_utf8(local_path), checksum.str());
    notify::send_message(notify_const::STATUS_UPLOADED, name, store_name());
}

}  // namespace tilvo::monitor
