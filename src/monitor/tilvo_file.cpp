#include "monitor/tilvo_file.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "api/api.h"
#include "api/cfs.h"
#include "const/client_const.h"
#include "db/secret.h"
#include "const/db_const.h"
#include "const/monitor_const.h"
#include "const/notify_const.h"
#include "const/path_const.h"
#include "log/log.h"
#include "monitor/lock_cache.h"
#include "notify/notify.h"
#include "util/clock.h"
#include "util/config.h"
#include "util/file_info.h"
#include "util/path_text.h"

namespace tilvo::monitor {

namespace fs = std::filesystem;
namespace mc = tilvo::monitor_const;
namespace dc = tilvo::db_const;
using tilvo::client_const::CTX_MONITOR;
using tilvo::client_const::CTX_PROC;

namespace {

// The network location of a URL as a URL splitter sees it: the part after "//" that follows
// an optional scheme, up to the next "/", "?" or "#". Empty when there is no "//".
std::string netloc(const std::string& url) {
    std::size_t pos = 0;
    const std::size_t colon = url.find(':');
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
        bool scheme = true;
        for (std::size_t i = 0; i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(url[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
                scheme = false;
                break;
            }
        }
        if (scheme) pos = colon + 1;
    }
    if (url.compare(pos, 2, "//") != 0) return "";
    pos += 2;
    const std::size_t end = url.find_first_of("/?#", pos);
    return url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

}  // namespace

std::shared_ptr<const UserIdentity> shared_identity(UserIdentity identity) {
    // A handful of users at most: a list searched whole, pruned of identities no record holds.
    static std::mutex lock;
    static std::vector<std::weak_ptr<const UserIdentity>> known;
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<const UserIdentity> found;
    std::erase_if(known, [&](const std::weak_ptr<const UserIdentity>& w) {
        auto held = w.lock();
        if (!held) return true;
        if (!found && *held == identity) found = std::move(held);
        return false;
    });
    if (found) return found;
    auto made = std::make_shared<const UserIdentity>(std::move(identity));
    known.push_back(made);
    return made;
}

namespace {

// The identity of a record not linked yet, held for the life of the process.
const std::shared_ptr<const UserIdentity>& no_identity() {
    static const auto* none = new std::shared_ptr<const UserIdentity>(shared_identity({}));
    return *none;
}

}  // namespace

const std::string* shared_text(std::string_view text) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> texts;  // nodes never move: the pointers stay valid
    std::lock_guard<std::mutex> guard(lock);
    auto it = texts.find(text);
    if (it == texts.end()) it = texts.emplace(text).first;
    return &*it;
}

std::string row_text(const db::FileRow& row) {
    return log::pct(mc::ROW_TEXT, {row.local_path, row.fs_path, log::to_text(row.mtime), row.checksum, row.status,
                                   row.fs_refresh, row.lock_token, log::to_text(row.local_user_id),
                                   log::to_text(row.local_file_token)});
}

TilvoFile::TilvoFile(const db::FileRow& filedata)
    : local_path(filedata.local_path),
      fs_path(filedata.fs_path),
      lock_token(filedata.lock_token),
      mtime(filedata.mtime),
      local_user_id(filedata.local_user_id),
      local_file_status(local_path),
      local_file_token(filedata.local_file_token),
      checksum(filedata.checksum),
      identity_(no_identity()),
      status_(shared_text(filedata.status)),
      fs_refresh_(shared_text(filedata.fs_refresh)),
      last_ui_check_(util::clock().now()) {}

std::mutex& TilvoFile::_ui_lock() const {
    static std::mutex locks[mc::RECORD_UI_LOCKS];
    // Records are allocated apart: the address without its low bits spreads them.
    return locks[(reinterpret_cast<std::uintptr_t>(this) >> 6) % mc::RECORD_UI_LOCKS];
}

void TilvoFile::set_username(std::optional<std::string> value) {
    UserIdentity changed = *identity_;
    changed.username = std::move(value);
    identity_ = shared_identity(std::move(changed));
}

void TilvoFile::set_domain(std::optional<std::string> value) {
    UserIdentity changed = *identity_;
    changed.domain = std::move(value);
    identity_ = shared_identity(std::move(changed));
}

std::shared_ptr<TilvoFile> TilvoFile::build(const db::FileRow& filedata) {
    try {
        auto record = std::make_shared<TilvoFile>(filedata);
        record->set_pelnor_obj();
        return record;
    } catch (...) {
        log::exception(mc::MSG_CANNOT_LOAD, CTX_MONITOR, row_text(filedata));
        return nullptr;
    }
}

void TilvoFile::set_pelnor_obj() {
    try {
        // Name and base URL only: the token is read by the client, below.
        const std::optional<db::UserRow> user_details = db::get_user_identity(local_user_id);
        // One shared identity for the whole step, none in between: thousands of records load
        // together, and a short-lived block per record would leave a hole between each two.
        std::optional<std::string> domain = domain_of(user_details);
        if (!user_details) throw std::runtime_error(log::safe_format(mc::ERR_USER_MISSING, {{log::to_text(local_user_id)}, {}}));
        UserIdentity linked = *identity_;
        if (domain) linked.domain = std::move(domain);
        linked.username = user_details->username;
        linked.fs_url = user_details->fs_url;
        linked.store_name = mc::STORE_NAME;
        identity_ = shared_identity(std::move(linked));
        pelnor_obj = api::get_pelnor_obj(user_details->username, user_details->fs_url);
        awaiting_client_ = false;
    } catch (const db::SecretError& e) {
        // A key that is away or different may come back, and the user can hand over a new
        // token: the record stays, without a client, and its row and copy are kept.
        awaiting_client_ = true;
        log::error(log::pct(mc::MSG_TOKEN_UNREADABLE, {fs_path, e.what()}), CTX_MONITOR);
    } catch (const std::exception& e) {
        log::exception(log::pct(mc::MSG_FAILED_PELNOR_OBJ, {e.what()}), CTX_MONITOR);
        db::delete_file(fs_path, local_user_id);
        log::exception(log::pct(mc::MSG_CLEANED_DB_ENTRY, {fs_path, log::to_text(local_user_id)}), CTX_MONITOR);
        throw;
    }
}

bool TilvoFile::relink_client() {
    const UserIdentity& user = *identity_;
    if (pelnor_obj || !awaiting_client_ || !user.username || !user.fs_url) return static_cast<bool>(pelnor_obj);
    try {
        pelnor_obj = api::get_pelnor_obj(*user.username, *user.fs_url);
    } catch (const std::exception&) {
        return false;  // still unreadable or absent: tried again later, already logged once
    }
    awaiting_client_ = false;
    log::info(log::pct(mc::MSG_CLIENT_RELINKED, {fs_path}), CTX_MONITOR);
    return true;
}

bool TilvoFile::set_pelnor_domain(const std::optional<db::UserRow>& user_details) {
    std::optional<std::string> found = domain_of(user_details);
    if (found) set_domain(std::move(found));
    return found.has_value();
}

std::optional<std::string> TilvoFile::domain_of(const std::optional<db::UserRow>& user_details) const {
    try {
        if (!user_details) throw std::runtime_error(log::safe_format(mc::ERR_USER_MISSING, {{log::to_text(local_user_id)}, {}}));
        const std::string& url = user_details->fs_url;
        const std::string location = netloc(url);
        if (!location.empty()) return location.substr(0, location.find('.'));
        log::warn(mc::MSG_NO_DOMAIN, CTX_MONITOR, url);
        return std::nullopt;
    } catch (const std::exception&) {
        log::exception(mc::MSG_CANNOT_SET_USERNAME, CTX_MONITOR);
        return std::nullopt;
    }
}

// ---- Shared fields --------------------------------------------------------------------------------

std::string TilvoFile::status() const {
    std::lock_guard<std::mutex> lock(_ui_lock());
    return *status_;
}

void TilvoFile::set_status(std::string value) {
    const std::string* text = shared_text(value);
    std::lock_guard<std::mutex> lock(_ui_lock());
    status_ = text;
}

std::string TilvoFile::fs_refresh() const {
    std::lock_guard<std::mutex> lock(_ui_lock());
    return *fs_refresh_;
}

void TilvoFile::set_fs_refresh(std::string value) {
    const std::string* text = shared_text(value);
    std::lock_guard<std::mutex> lock(_ui_lock());
    fs_refresh_ = text;
}

double TilvoFile::last_ui_check() const {
    std::lock_guard<std::mutex> lock(_ui_lock());
    return last_ui_check_;
}

// ---- Predicates -----------------------------------------------------------------------------------

bool TilvoFile::is_already_uploaded() const {
    const std::string s = status();
    return s == dc::STATUS_PENDING_DELETE || s == dc::STATUS_UNLOCKED_AND_UPLOADED;
}

bool TilvoFile::is_very_old() const {
    const long long max_age =
        util::get_local_config().integer(path_const::CONFIG_FILE_DELETE_MAX_TIMEOUT).value_or(path_const::FILE_DELETE_MAX_TIMEOUT);
    return local_file_status.mtime_updated > 0 &&
           util::clock().now() - static_cast<double>(local_file_status.mtime()) > static_cast<double>(max_age);
}

bool TilvoFile::is_downloaded_and_open_for_edit() const {
    return status() == dc::STATUS_DOWNLOADED && is_held_open();
}

bool TilvoFile::is_held_open() const { return local_file_status.is_held(); }

bool TilvoFile::is_let_go() const { return local_file_status.is_let_go(); }

bool TilvoFile::is_open_for_edit() const {
    return local_file_status.is_locked_updated > 0 && local_file_status.is_locked;
}

bool TilvoFile::is_locked_in_fs() const {
    const std::string s = status();
    return s == dc::STATUS_LOCKED || s == dc::STATUS_LOCKED_AND_UPLOADED;
}

bool TilvoFile::is_refreshed_in_fs() {
    static const std::string* const cleared = shared_text(dc::FS_REFRESH_DEFAULT);
    {
        std::lock_guard<std::mutex> lock(_ui_lock());
        if (fs_refresh_->empty()) return true;
        if (!(last_ui_check_ + mc::UI_REFRESH_WAIT_TIMEOUT < util::clock().now())) return false;
        fs_refresh_ = cleared;
    }
    log::info(mc::MSG_UI_REFRESH_DISABLED, CTX_PROC, fs_path, static_cast<long long>(mc::UI_REFRESH_WAIT_TIMEOUT));
    return true;
}

bool TilvoFile::is_ready_for_cleanup() const {
    return status() == dc::STATUS_PENDING_DELETE && local_file_status.is_not_changed_recently();
}

bool TilvoFile::is_lock_refresh_required() const {
    if (!lock_entry_) lock_entry_ = lock_cache::find(local_file_token);
    return lock_cache::need_lock_refresh(lock_entry_, util::clock().now());
}

bool TilvoFile::is_modified() const {
    if (local_file_status.mtime_updated <= 0) return false;
    if (stamp_kind_ == StampKind::synced) return known_stamp_ != local_file_status.stamp;
    return content_differs || mtime != local_file_status.mtime();
}

bool TilvoFile::has_unsaved_change() const { return is_modified() && local_file_status.size() > 0; }

bool TilvoFile::awaits_settling() const {
    return !local_file_status.is_deleted && is_modified() && !local_file_status.is_settled();
}

bool TilvoFile::lock_unlock_attempts_exceeded() const { return lock_attempts >= mc::MAX_LOCK_ATTEMPTS; }

bool TilvoFile::get_and_clear_fs_refresh() {
    static const std::string* const cleared = shared_text(dc::FS_REFRESH_DEFAULT);
    const std::string* was = nullptr;
    {
        std::lock_guard<std::mutex> lock(_ui_lock());
        last_ui_check_ = util::clock().now();
        was = fs_refresh_;
        fs_refresh_ = cleared;
    }
    return *was == dc::FS_REFRESH_REQUIRED;
}

// ---- Local observation ----------------------------------------------------------------------------

namespace {

FileStamp stamp_of(const util::sanitized_stat_tuple& st) {
    return FileStamp{st.mtime_ns, st.size, st.ino, st.change_ns ? st.change_ns : st.ctime_ns};
}

// The copy's stamp now; absent when it cannot be read.
std::optional<FileStamp> current_stamp(const std::string& path) {
    try {
        return stamp_of(util::sanitized_stat(util::path_from_utf8(path)));
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

}  // namespace

bool TilvoFile::update_local_file_status() {
    LocalFileStatus& status = local_file_status;
    // A quiet folder: the last look's stamp and open state hold; only the editor's files, whose
    // owners may end without an event, are asked again.
    const double now = util::clock().now();
    if (status.look_holds(now)) {
        const bool locked = status.looked_open() || editor_session.active(local_path, status.looked_count(), now);
        return status.update_at(now, status.stamp, locked, false);
    }
    // The count before the look: an event after it is seen by the look or counted for the next.
    const std::optional<std::uint64_t> count = status.folder_count();
    const std::optional<bool> known_open = status.open_unchanged(count);
    const FileStamp before = status.stamp;
    const bool first = status.mtime_updated == 0;
    status.forget_look();  // a failed or missing look leaves nothing to reuse
    // One status read is both the existence test and the observation: every watched file is
    // looked at once a second, and the path walk of each read is most of that cost.
    std::optional<util::sanitized_stat_tuple> st;
    try {
        st = util::sanitized_stat(util::path_from_utf8(local_path));
        stat_error_ = 0;
    } catch (const fs::filesystem_error& e) {
        const std::error_code code = e.code();
        if (code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory) {
            // The file may well be there: nothing is observed, nothing counts toward clean-up.
            if (code.value() != stat_error_) log::warn(log::pct(mc::MSG_CANNOT_STAT, {local_path, code.message()}), CTX_MONITOR);
            stat_error_ = code.value();
            return local_file_status.update(std::optional<FileStamp>{}, std::nullopt, std::nullopt);
        }
    }
    if (!st || !S_ISREG(st->mode)) {
        return local_file_status.update(std::optional<FileStamp>{}, std::nullopt, true);
    }
    // The periodic look of a quiet folder reads the file's status again (a change that no event
    // reported); its open state is the tracker's, unchanged with the folder's count.
    const bool open = known_open ? *known_open : util::is_locked(util::path_from_utf8(local_path));
    const bool locked = open || editor_session.active(local_path, count);
    const bool changed = status.update(stamp_of(*st), locked, false);
    status.looked(count, open, !first && status.stamp == before);
    resolve_synced();
    return changed;
}

std::optional<FileStamp> TilvoFile::synced_stamp() const {
    if (stamp_kind_ != StampKind::synced) return std::nullopt;
    return known_stamp_;
}

void TilvoFile::set_synced_stamp(const std::optional<FileStamp>& stamp) {
    known_stamp_ = stamp.value_or(FileStamp{});
    stamp_kind_ = stamp ? StampKind::synced : StampKind::none;
}

void TilvoFile::resolve_synced() {
    if (stamp_kind_ == StampKind::synced || content_differs) return;
    const FileStamp seen = local_file_status.stamp;
    if (stamp_kind_ == StampKind::resolved && known_stamp_ == seen) return;
    known_stamp_ = seen;
    stamp_kind_ = StampKind::resolved;
    // Only the whole second is stored: an equal second says nothing about a save made within
    // it, so the content decides. A different second is a change the upload compares anyway.
    if (seen.mtime_seconds() != mtime) return;
    if (checksum.empty()) {
        set_synced_stamp(seen);  // nothing to compare with: the time decides
        return;
    }
    const std::string sum = util::get_checksum(util::path_from_utf8(local_path));
    if (sum.empty()) return;  // unreadable now: the time decides, as before
    if (sum != checksum) {
        content_differs = true;
    } else if (current_stamp(local_path) == seen) {
        set_synced_stamp(seen);
    }
}

bool TilvoFile::copy_unchanged() {
    const FileStamp now = stamp_of(util::sanitized_stat(util::path_from_utf8(local_path)));
    if (now.size == 0) return true;
    if (stamp_kind_ == StampKind::synced && known_stamp_ == now) return true;
    if (checksum.empty()) return now.mtime_seconds() == mtime && !content_differs;
    const bool same = util::get_checksum(util::path_from_utf8(local_path)) == checksum;
    if (!same) content_differs = true;
    return same;
}

// ---- Persistence ----------------------------------------------------------------------------------

std::string TilvoFile::snapshot() const {
    std::string s, r;
    {
        std::lock_guard<std::mutex> lock(_ui_lock());
        s = *status_;
        r = *fs_refresh_;
    }
    return log::pct(mc::SNAPSHOT_TEXT, {local_path, fs_path, log::to_text(mtime), checksum.str(), s, r, lock_token,
                                        log::to_text(local_user_id), log::to_text(local_file_token),
                                        log::to_text(push_success), log::to_text(lock_attempts)});
}

void TilvoFile::commit_state() {
    if (retired) {
        log::info(mc::MSG_COMMIT_SKIPPED_RETIRED, CTX_MONITOR, snapshot());
        return;
    }
    log::info(mc::MSG_COMMIT_STATE, CTX_MONITOR, snapshot());
    db::FileValues values;
    values.mtime = mtime;
    values.checksum = checksum.str();
    values.status = status();
    values.fs_refresh = fs_refresh();
    values.lock_token = lock_token;
    db::update_file(local_path, fs_path, local_user_id, values);
}

std::optional<std::pair<fs::path, std::string>> TilvoFile::prepare_upload_copy() {
    UploadCopy copy = make_upload_copy();
    if (copy.outcome != CopyOutcome::copied) return std::nullopt;
    return std::make_pair(copy.path, copy.checksum);
}

UploadCopy TilvoFile::make_upload_copy() {
    UploadCopy copy;
    copy.stamp = local_file_status.stamp;
    if (local_file_status.size() == 0) {
        copy.outcome = CopyOutcome::empty;
        return copy;
    }
    const fs::path copy_path = util::path_from_utf8(local_path).parent_path() / mc::UPLOAD_COPY_FILENAME;
    const std::optional<FileStamp> before = current_stamp(local_path);
    copy.checksum = util::copy_file_checksum(util::path_from_utf8(local_path), copy_path);
    const auto discard = [&copy_path] {
        std::error_code ec;
        fs::remove(copy_path, ec);
    };
    // A writer that changed the file since the observation (or while it was read) leaves a
    // copy that may be torn: it is dropped and the file read again once settled.
    const bool observed_real = copy.stamp.ino != 0;  // an observation of the file, not a bare time
    if (current_stamp(local_path) != before || (observed_real && before != copy.stamp)) {
        discard();
        copy.outcome = CopyOutcome::moved;
        return copy;
    }
    if (copy.checksum == checksum) {
        discard();
        copy.outcome = CopyOutcome::unchanged;
        return copy;
    }
    copy.outcome = CopyOutcome::copied;
    copy.path = copy_path;
    return copy;
}

void TilvoFile::notify_offline() {
    if (is_modified() && offline_notification_sent_tm < local_file_status.mtime()) {
        offline_notification_sent_tm = local_file_status.mtime();
        notify::send_message(notify_const::STATUS_UPLOAD_FAILED_OFFLINE, util::utf8_text(util::path_from_utf8(local_path).filename()));
    }
}

// ---- Back-off of the user's client ----------------------------------------------------------------

api::Pelnor& TilvoFile::client() const {
    if (!pelnor_obj) throw std::logic_error(log::safe_format(mc::ERR_NO_CLIENT, {{fs_path}, {}}));
    return *pelnor_obj;
}

bool TilvoFile::waiting_time() { return client().waiting_time(); }
void TilvoFile::reset_connection() { client().reset_connection(); }
void TilvoFile::increase_timeout() { client().increase_timeout(); }
bool TilvoFile::retries_exceeded() { return client().retries_exceeded(); }

std::string TilvoFile::text() const { return log::safe_format(mc::TILVO_FILE_TEXT, {{fs_path, status()}, {}}); }

}  // namespace tilvo::monitor
