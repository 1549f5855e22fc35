// The edit handler: validate, make sure of a token, download, register, describe, open.

#include <cctype>
#include <filesystem>
#include <fstream>

#include "api/api.h"
#include "api/cfs.h"
#include "const/client_const.h"
#include "const/error_const.h"
#include "const/notify_const.h"
#include "const/db_const.h"
#include "const/service_const.h"
#include "db/db.h"
#include "log/log.h"
#include "monitor/edit_state.h"
#include "monitor/tilvo_file_store.h"
#include "notify/notify.h"
#include "service/client.h"
#include "util/file_info.h"
#include "util/host.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/uuid.h"
#include "platform/files.h"
#include "util/path_text.h"

namespace tilvo::service {

namespace fs = std::filesystem;
namespace sc = service_const;
namespace ec = error_const;

namespace {

void write_private(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    out << content;
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

void remove_folder_quietly(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

std::string generate_uuid() { return util::random_uuid(); }

fs::path create_readme(const fs::path& temp_dir, const std::string& filename, const std::string& local_path,
                       const std::string& cfs_path, const std::string& username, const std::string& domain) {
    const bool clash = util::lower_text(filename) == util::lower_text(sc::README_FNAME);
    fs::path readme = temp_dir / (clash ? sc::README_ALT_FNAME : sc::README_FNAME);
    write_private(readme, notify::fill_template(sc::README_CONTENT, {{"local_path", local_path},
                                                                     {"cfs_path", cfs_path},
                                                                     {"username", username},
                                                                     {"domain", domain}}));
    return readme;
}

void Client::_handle_cfs_edit(const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                              const std::string& cookies, HttpResponse& res) {
    if (!validate_cfs_request(fs_path, cfs_url, user).empty()) {
        res.status = 400;
        return;
    }
    if (!readable_access_token(user, cfs_url)) {
        log::error(log::pct(sc::LOG_TOKEN_NOT_FOUND, {log::outside(user)}), context_);
        // One device id per user and server, however often the web page asks. The lock's owner
        // lives until the end of this block.
        const std::shared_ptr<std::mutex> user_lock = pair_lock("\n" + user, cfs_url);
        std::lock_guard<std::mutex> lock(*user_lock);
        std::optional<std::string> device_id = db::get_uuid(user, cfs_url);
        if (!device_id) {
            device_id = generate_uuid();
            db::add_cfs_user(user, cfs_url, *device_id);
        }
        remember_device(*device_id, cfs_url);
        Json data = {{"device_id", *device_id}};
        res.status = 200;
        res.body = util::json_dumps(get_failure_response(
            {error_record(ec::CODE_OAUTH_TOKEN_NOT_FOUND, ec::MSG_OAUTH_TOKEN_NOT_FOUND)}, data));
        return;
    }
    // Overlapping edits of one server path by one user run one at a time, so that two
    // records of the pair never arise. The lock's owner lives until the edit is answered.
    const std::shared_ptr<std::mutex> edit_lock = pair_lock(user, fs_path);
    std::lock_guard<std::mutex> lock(*edit_lock);
    // An edit queued behind another one must not replace a row that became active meanwhile.
    if (db::is_file_busy(fs_path) || earlier_copy_in_use(fs_path, user, cfs_url)) {
        answer_busy(fs_path, res);
        return;
    }
    download_and_register(fs_path, cfs_url, user, cookies, res);
}

bool Client::earlier_copy_in_use(const std::string& fs_path, const std::string& user, const std::string& cfs_url) {
    // The copy of the pair's current row: a new edit would retire it, and an application that
    // holds it (or is about to, after the desktop was asked to open it) would save into a copy
    // that no row tracks any more.
    const std::optional<std::int64_t> local_user_id = db::get_cfs_local_user_id(user, cfs_url);
    if (!local_user_id) return false;
    const std::optional<db::FileRow> row = db::get_file(fs_path, *local_user_id);
    if (!row) return false;
    if (filestore_->opened_recently(row->local_path)) return true;
    std::error_code ec;
    return fs::exists(util::path_from_utf8(row->local_path), ec) && util::is_locked_now(util::path_from_utf8(row->local_path));
}

void Client::download_and_register(const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                                   const std::string& cookies, HttpResponse& res) {
    log::info(log::pct(sc::LOG_EDITING, {log::outside(fs_path), log::outside(user)}), context_);
    const std::string filename = fs_path.substr(fs_path.find_last_of('/') + 1);
    const fs::path folder = util::get_temp_folder() / util::path_from_utf8(util::get_random_string());
    util::make_private_dirs(folder);
    const fs::path local_path = folder / util::path_from_utf8(filename);
    log::info(log::pct(sc::LOG_DOWNLOADING_TO, {log::outside(util::utf8_text(local_path))}), context_);
    notify::send_message(notify_const::STATUS_DOWNLOADING, filename);

    const std::int64_t local_user_id = db::get_cfs_local_user_id(user, cfs_url).value();
    // The earlier edit of the pair as it stood before the download: if it uploads meanwhile,
    // this download may lack its last save.
    const std::optional<db::FileRow> earlier = db::get_file(fs_path, local_user_id);
    db::set_cookies(local_user_id, cookies);
    std::shared_ptr<api::Pelnor> pelnor = api::get_pelnor_obj(user, cfs_url);
    pelnor->set_cookies(cookies);

    // The transfer writes under a short name of its own in the private folder (the HTTP client
    // adds its suffix to that name), and a complete download then takes the server's file name,
    // so a name near the file-system limit still downloads.
    const fs::path transfer_path = folder / sc::DOWNLOAD_FNAME;
    int status = 0;
    try {
        status = static_cast<int>(pelnor->get_file(fs_path, transfer_path)->status_code());
        if (status == 200) {
            platform::replace_file(transfer_path, local_path);
            // Written before any row changes: from here on the folder tells what it holds, even
            // if the service ends before the row exists or after a newer edit took it over.
            monitor::write_edit_state(folder, monitor::EditState{filename, fs_path, user,
                                                                 util::get_pelnor_domain(cfs_url).value_or(""),
                                                                 util::get_checksum(local_path)});
        }
    } catch (const std::exception& e) {
        log::exception(log::pct(sc::LOG_DOWNLOAD_ERROR, {log::outside(fs_path), log::outside(e.what())}), context_);
        notify::send_message(notify_const::STATUS_DOWNLOAD_FAILED, filename);
        remove_folder_quietly(folder);
        res.status = 500;
        return;
    }

    if (status == 200) {
        std::error_code perm_ec;
        fs::permissions(local_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                        perm_ec);
        const std::optional<db::FileRow> earlier_now = db::get_file(fs_path, local_user_id);
        if (earlier && earlier_now && earlier_now->local_path == earlier->local_path &&
            (earlier_now->checksum != earlier->checksum || earlier_now->mtime != earlier->mtime)) {
            remove_folder_quietly(folder);
            answer_busy(fs_path, res);
            return;
        }
        try {
            filestore_->delete_file(util::utf8_text(local_path), fs_path, local_user_id);
        } catch (const std::exception& e) {
            log::error(log::pct(sc::LOG_DELETE_FROM_DB_ERROR, {log::outside(fs_path), log::outside(e.what())}), context_);
            notify::send_message(notify_const::STATUS_DOWNLOAD_FAILED, filename);
            std::error_code rm_ec;
            if (!fs::remove(local_path, rm_ec) && rm_ec) {
                log::warn(log::pct(sc::LOG_UNABLE_TO_DELETE, {log::outside(util::utf8_text(local_path)), rm_ec.message()}), context_);
            }
            res.status = 500;
            return;
        }
        const auto token = filestore_->add_file(util::utf8_text(local_path), fs_path, local_user_id, db_const::STATUS_DOWNLOADED);
        create_readme(folder, filename, util::utf8_text(local_path), fs_path, user, cfs_url);
        filestore_->note_opened(util::utf8_text(local_path));
        try {
            util::open_file(local_path);
        } catch (const std::exception& e) {
            log::error(log::pct(sc::LOG_OPEN_FAILED, {util::utf8_text(local_path), e.what()}), context_);
            notify::put(notify_const::CMD_MESSAGE, notify::Data{{notify_const::CMD_MESSAGE_TITLE, sc::MSG_FILE_OPEN_ERROR_TITLE},
                                                    {notify_const::CMD_MESSAGE_MSG, sc::MSG_FILE_OPEN_ERROR}});
        }
        Json body = SUCCESS_DICTIONARY();
        body["token"] = token;
        res.status = 200;
        res.body = util::json_dumps(body);
        return;
    }

    // Nothing of a failed download stays behind: the folder goes with the error body.
    remove_folder_quietly(folder);
    if (status == 401) {
        log::error(log::pct(sc::LOG_TOKEN_INVALID, {log::outside(user)}), context_);
        std::optional<std::string> device_id = db::get_uuid(user, cfs_url);
        std::optional<Json> data;
        if (device_id) {
            remember_device(*device_id, cfs_url);
            data = Json{{"device_id", *device_id}};
        }
        res.status = 200;
        res.body = util::json_dumps(
            get_failure_response({error_record(ec::CODE_OAUTH_TOKEN_INVALID, ec::MSG_OAUTH_TOKEN_INVALID)}, data));
        return;
    }
    if (status == 404) {
        log::error(log::pct(sc::LOG_FILE_NOT_FOUND, {log::outside(fs_path)}), context_);
        res.status = 200;
        res.body = util::json_dumps(
            get_failure_response({error_record(ec::CODE_FILE_NOT_FOUND, ec::MSG_FILE_NOT_FOUND)}));
        return;
    }
    // Any other answer of the file server is relayed, as long as it is a final status.
    res.status = (status >= sc::RELAY_MIN_STATUS && status <= sc::RELAY_MAX_STATUS) ? status : sc::RELAY_FALLBACK_STATUS;
    res.body.clear();
}

}  // namespace tilvo::service
