#pragma once
// The edited-file record: the nine values of the file's database row, the link to its user's
// file server client, and what the monitor observes of the local copy.
//
// Threads: the monitor thread owns a watched record and is the only writer of its fields,
// except the refresh flag and the time of the web page's last check, which the status
// endpoint writes through get_and_clear_fs_refresh. `status`, `fs_refresh` and
// `last_ui_check` are therefore private behind `_ui_lock()`; their accessors take it for one
// read or write and never across a database or network call. `_ui_lock()` is a leaf lock:
// nothing else is taken while it is held (so records may share one).
//
// Memory: thousands of records stay loaded, so a record holds its own values only. The texts
// of its user (name, domain, store name, base URL) live in one UserIdentity that every record
// of that user shares, the status texts are shared constants, and the local path is held once:
// the observation and the registry's key view the record's own copy, and the editor session is
// handed it. The members are ordered by size, so that padding is small.
//
// Time comes from util::clock(). Records are equal, and hash, by their local path.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.h"
#include "monitor/checksum_text.h"
#include "monitor/editor_files.h"
#include "monitor/local_file_status.h"
#include "monitor/lock_cache.h"

namespace tilvo::api {
class Pelnor;
}

namespace tilvo::monitor {

// What a lock or unlock call gives: the lock token and the refresh flag that the record takes
// whatever the outcome, and whether the call succeeded.
struct LockOutcome {
    std::string lock_token;  // db_const::LOCK_TOKEN_DEFAULT unless the call gave one
    std::string fs_refresh;  // db_const::FS_REFRESH_DEFAULT or FS_REFRESH_REQUIRED
    bool succeeded = false;
    bool operator==(const LockOutcome&) const = default;
};

// What reading the local copy for an upload gave.
enum class CopyOutcome {
    copied,     // a copy with new content, to upload
    empty,      // the file is empty: never uploaded
    unchanged,  // the content equals the last upload or download
    moved,      // the file changed while it was read: the copy was discarded
};

struct UploadCopy {
    CopyOutcome outcome = CopyOutcome::empty;
    std::filesystem::path path;  // the copy, for `copied`
    std::string checksum;        // of the bytes read (copied and unchanged)
    FileStamp stamp;             // the observation the copy was read under
};

// The texts every record of one user shares, held once for all of them: the user's name, the
// domain (the first label of the host of the base URL), the store name and the base URL.
struct UserIdentity {
    std::optional<std::string> username;
    std::optional<std::string> domain;
    std::optional<std::string> store_name;
    std::optional<std::string> fs_url;
    bool operator==(const UserIdentity&) const = default;
};

// The one copy of `identity` in the process: equal identities give the same object, which lives
// as long as a record holds it. Thread-safe.
std::shared_ptr<const UserIdentity> shared_identity(UserIdentity identity);

// The one copy of a short text that many records hold (a status or a refresh flag: a handful of
// values), kept for the life of the process. Thread-safe.
const std::string* shared_text(std::string_view text);

class TilvoFile {
public:
    // From the nine values of a row. Touches neither the database nor the network: the
    // record has no client, user name, domain or store name.
    explicit TilvoFile(const db::FileRow& filedata);

    // Constructs the record and links it to its user (set_pelnor_obj). Any failure is logged
    // ("Cannot load TilvoFile: {0}") and gives nullptr; when linking failed, the row is gone.
    static std::shared_ptr<TilvoFile> build(const db::FileRow& filedata);

    // Reads the user row (never its token), sets domain, user name and store name and takes
    // the user's client from the cache. When the user's token cannot be read (SecretError) the
    // record stays without a client and waits for relink_client (logged once; row kept). On
    // any other failure: logs, deletes the file row of (fs_path, local_user_id) and throws the
    // error again.
    void set_pelnor_obj();
    // Monitor thread: for a record waiting for its client, tries to take it from the cache
    // again (after a new token or once the key is back); true when the record has a client.
    bool relink_client();
    bool awaiting_client() const { return awaiting_client_; }
    // Sets `domain` to the first label of the host of the user's base URL; true when set.
    bool set_pelnor_domain(const std::optional<db::UserRow>& user_details);

    // The user's texts (shared with every record of the user); absent until known.
    const std::optional<std::string>& username() const { return identity_->username; }
    const std::optional<std::string>& domain() const { return identity_->domain; }
    const std::optional<std::string>& store_name() const { return identity_->store_name; }
    void set_username(std::optional<std::string> value);
    void set_domain(std::optional<std::string> value);

    // ---- Predicates (strict comparisons) -------------------------------------------------------
    bool is_already_uploaded() const;             // "pending_delete" or "unlocked+uploaded"
    bool is_very_old() const;                     // observed mtime older than "file_delete_max_timeout"
    bool is_downloaded_and_open_for_edit() const; // "downloaded" and is_held_open
    // Open at the last observation: what the sweep and the quit check, which observe once, go by.
    bool is_open_for_edit() const;
    // Held open across observations (LocalFileStatus::is_held): what locking goes by.
    bool is_held_open() const;
    // Let go across observations (LocalFileStatus::is_let_go): what unlocking and deleting go by.
    bool is_let_go() const;
    bool is_locked_in_fs() const;                 // "locked" or "locked+uploaded"
    // No refresh flag pending, or the web page has not asked for UI_REFRESH_WAIT_TIMEOUT
    // (then the flag is cleared in memory and a line logged).
    bool is_refreshed_in_fs();
    bool is_ready_for_cleanup() const;            // "pending_delete" and settled
    bool is_lock_refresh_required() const;        // lock_cache::need_lock_refresh(token)
    // The observed copy differs from the content last uploaded or downloaded: its stamp differs
    // from the stamp that content was seen under, or (without such a stamp, after a restart)
    // its whole-second time differs from the stored one or its content from the checksum.
    bool is_modified() const;
    // Modified and not empty: bytes that only the local copy holds.
    bool has_unsaved_change() const;
    // Modified but not yet seen settled: the loop observes it again SETTLE_TIME after the change.
    bool awaits_settling() const;
    bool lock_unlock_attempts_exceeded() const;   // lock_attempts >= MAX_LOCK_ATTEMPTS

    // For the status endpoint: records the time of this check, clears the refresh flag (in
    // memory) and returns whether it was "required".
    bool get_and_clear_fs_refresh();

    // Observes the local copy once; returns whether anything changed. Only a missing file
    // (ENOENT, ENOTDIR) or one that is not a regular file counts as deleted; another failure to
    // read its status is logged ("Cannot stat file %s: %s", once per error) and observes nothing.
    // Without a stamp known to match `checksum` (a record built from a row), a copy whose time
    // equals the stored one has its content compared with the checksum once.
    bool update_local_file_status();
    // Whether the copy, read now, still holds the content last uploaded or downloaded (an empty
    // copy holds nothing to keep). Throws std::filesystem::filesystem_error.
    bool copy_unchanged();

    // Writes the eight values to the row of (fs_path, local_user_id); errors propagate. A
    // retired record writes nothing.
    void commit_state();

    // Copies the local file to UPLOAD_COPY_FILENAME in its folder and returns (copy path, new
    // checksum); nothing when the observed size is 0 or the content equals `checksum` (the
    // copy is then removed). Copy failures propagate.
    std::optional<std::pair<std::filesystem::path, std::string>> prepare_upload_copy();
    // The same with every outcome: the copy is checked against the file's stamp after reading,
    // and discarded (`moved`) when the file changed meanwhile.
    UploadCopy make_upload_copy();

    // While offline: the offline notice, once per local modification time.
    void notify_offline();

    // Retry back-off of the user's client (shared by all records of that user and server).
    // Throw std::logic_error when the record has no client.
    bool waiting_time();
    void reset_connection();
    void increase_timeout();
    bool retries_exceeded();

    // ---- Server calls (tilvo_file_calls.cpp) ----------------------------------------------------
    // Takes or renews the server lock with the current lock token. Connection errors are logged
    // and thrown again; so is the error of an answer 200 that cannot be read (not a JSON object,
    // a "lock_token" that is not a text). Every other outcome is a LockOutcome.
    LockOutcome _lock_file();
    // Releases the server lock; a 404 counts as released. Throws connection errors only.
    LockOutcome _unlock_file();
    // Uploads the upload copy. On success the status, `mtime` (new_lastmtime), `checksum`
    // (new_checksum) and the refresh flag change and the row is written before notice 4 is
    // queued. Throws connection errors and the database errors of the commit.
    // `stamp`: the observation the copy was read under; it becomes the synced stamp.
    void process_push(const std::filesystem::path& upload_copy_path, std::int64_t new_lastmtime,
                      const std::string& new_checksum, const std::optional<FileStamp>& stamp = std::nullopt);

    // ---- Processing pass (tilvo_file_policy.cpp) -------------------------------------------------
    // One pass over the observed record: upload, lock or unlock, clean-up, stray-file rescue and
    // the back-off step. Throws DiscardFileException when the record must leave the monitor;
    // connection errors and every other failure end the pass and reach the caller.
    void process_file();
    bool is_local_file_available();     // false: the copy is missing (DiscardFileException after 60 s)
    bool upload_file_policy();          // an upload was attempted
    bool retain_lock_policy();          // a lock attempt was made
    bool release_lock_policy();         // an unlock attempt was made
    bool delete_local_file_policy();    // copy and edit folder are gone
    void preserve_unexpected_fiels_policy();
    void _register_lock_success();
    // Counts a failed lock or unlock (`action` "Lock" or "Unlock") unless push_success is false;
    // true when this failure exhausted the attempts.
    bool _register_lock_unlock_failed(const std::string& action);
    // Status "pending_delete" without lock token, row written, then process_delete(true). False
    // when a changed copy is still in the edit folder (its rescue failed, or its program holds
    // it and only a copy could be placed): the record and its row stay, and the next pass that
    // gives up tries again.
    bool give_up_processing();
    // Deletes the copy when it is unchanged since its last upload or download (when giving up, a
    // changed copy is rescued to the Desktop instead; a failed rescue leaves it in place), then
    // rescues the stray files and removes the edit folder once all of them were rescued.
    // True when copy and folder are gone. Never touches the database or the server.
    bool process_delete(bool give_up_processing = false);

    // ---- Rescue of files the edit must not lose (tilvo_file_rescue.cpp) ------------------------
    // Moves one file of the edit to the Desktop rescue folder and sends notice 9; true when moved.
    // `base_tmp_dir` is the edit folder when the file was found by a folder scan, absent for the
    // document itself.
    // With `keep_source` the file stays and a copy is placed (a file still held open); true when
    // copied. A move that the system refuses because a program holds the file (Windows) places
    // a copy too, sends the notice and answers false: the file is still there. Each copy's
    // state goes into held_copies.
    bool _move_to_desktop_and_notify(const std::filesystem::path& local_path,
                                     const std::optional<std::filesystem::path>& base_tmp_dir,
                                     bool keep_source = false);
    // Takes one file out of the edit folder into the rescue folder: moved, or removed when its
    // last copy there (held_copies) holds its content. True when it is gone from the folder.
    bool rescue_file(const std::filesystem::path& p, const std::optional<std::filesystem::path>& base_tmp_dir);
    // Rescues every non-temporary file of the edit folder (the document itself too unless
    // `exclude_local_path`); true when every file found was moved. A file that an application
    // still holds open (a document saved under another name and still edited) is copied
    // instead, again each time it changed since its last copy, and keeps the folder; once it is
    // closed it is moved, or removed when its content is that of its last copy. At deletion
    // (not `exclude_local_path`), editor recovery files are rescued when their editor is gone
    // and keep the folder while it runs.
    bool move_non_uploaded_files(bool exclude_local_path = false);

    // "<TilvoFile: {fs_path} - {status}"
    std::string text() const;
    // The stored values and the in-memory state, as "commit_state: {0}" shows them.
    std::string snapshot() const;

    // ---- Fields shared with the status endpoint (under _ui_lock) -------------------------------
    std::string status() const;
    void set_status(std::string value);
    std::string fs_refresh() const;
    void set_fs_refresh(std::string value);
    double last_ui_check() const;

    // ---- Stored fields (status and fs_refresh above) ---------------------------------------------
    const std::string local_path;
    std::string fs_path;
    std::string lock_token;
    std::int64_t mtime = 0;
    std::int64_t local_user_id = 0;

    // ---- In-memory fields -----------------------------------------------------------------------
    std::shared_ptr<api::Pelnor> pelnor_obj;
    LocalFileStatus local_file_status;
    // An editor that keeps no descriptor on the document but its swap or lock file: its
    // session counts as the document held open.
    editor_files::EditorSession editor_session;
    // Files of the edit folder rescued as copies while held open: the state of each at its last
    // copy, so that only a change is copied again.
    struct HeldCopy {
        std::int64_t stamp_ns = 0;
        std::uintmax_t size = 0;
        std::string checksum;
    };
    // The map behind, made with its first entry and dropped with its last: few records ever
    // hold one, and an empty map would cost each of thousands of records its size.
    class HeldCopies {
    public:
        using Map = std::map<std::string, HeldCopy>;
        bool empty() const { return !map_ || map_->empty(); }
        Map::iterator end() { return map_ ? map_->end() : none().end(); }
        Map::iterator find(const std::string& path) { return map_ ? map_->find(path) : none().end(); }
        HeldCopy& operator[](const std::string& path) {
            if (!map_) map_ = std::make_unique<Map>();
            return (*map_)[path];
        }
        void erase(Map::iterator it) {
            map_->erase(it);
            if (map_->empty()) map_.reset();
        }
        void erase(const std::string& path) {
            if (auto it = find(path); it != end()) erase(it);
        }

    private:
        static Map& none() {
            static Map* empty = new Map();
            return *empty;
        }
        std::unique_ptr<Map> map_;
    };
    HeldCopies held_copies;
    std::int64_t offline_notification_sent_tm = 0;
    // The open tracker's count at the last look for stray files; 0: none (a count is never 0).
    std::uint64_t held_copies_changes_seen = 0;

    const std::uint32_t local_file_token = 0;
    int lock_attempts = 0;
    // Passes modulo PRESERVE_UNEXPECTED_POLICY_INTERVAL: the stray-file look is due at 0.
    std::uint8_t _proc_counter = 0;
    bool push_success = true;
    // The content was compared with `checksum` and differs (whatever the times say).
    bool content_differs = false;
    // Set by the registry when a newer edit of the same server file and user took over the
    // row of the pair: from then on commit_state writes nothing (the row is the newer edit's).
    std::atomic<bool> retired{false};
    bool held_open_logged = false;  // "kept while held" logged for this run of postponements
    ChecksumText checksum;          // a stored field, among the small ones: bytes only

private:
    enum class StampKind : std::uint8_t { none, resolved, synced };
    StampKind stamp_kind_ = StampKind::none;  // what known_stamp_ holds
    bool awaiting_client_ = false;
    int stat_error_ = 0;  // the value of the last status error logged

public:
    // The stamp under which the copy was seen holding the content of `checksum` (after the
    // download's first observation, an upload, or a content comparison); absent until known.
    std::optional<FileStamp> synced_stamp() const;
    void set_synced_stamp(const std::optional<FileStamp>& stamp);

    bool operator==(const TilvoFile& other) const { return local_path == other.local_path; }
    bool operator==(const std::string& path) const { return local_path == path; }

private:
    api::Pelnor& client() const;
    // The lock of status_, fs_refresh_ and last_ui_check_: one of a fixed set of locks that
    // records share, which is safe because it is a leaf lock.
    std::mutex& _ui_lock() const;

    void resolve_synced();
    // The domain of set_pelnor_domain, without setting it (failures logged there).
    std::optional<std::string> domain_of(const std::optional<db::UserRow>& user_details) const;

    std::shared_ptr<const UserIdentity> identity_;  // never null
    // The synced stamp (stamp_kind_ synced) or, until there is one, the stamp resolve_synced
    // last looked at (resolved): a record needs the second only while it lacks the first.
    FileStamp known_stamp_;
    // The token's lock-refresh entry once it exists (asked every tick while the copy is held).
    mutable lock_cache::Entry lock_entry_ = nullptr;
    const std::string* status_;      // shared_text
    const std::string* fs_refresh_;  // shared_text
    double last_ui_check_;
};

// Text form of a file row, as the load failure shows it: ('<local>', '<fs>', 1, ...).
std::string row_text(const db::FileRow& row);

}  // namespace tilvo::monitor

template <>
struct std::hash<tilvo::monitor::TilvoFile> {
    std::size_t operator()(const tilvo::monitor::TilvoFile& f) const noexcept {
        return std::hash<std::string>{}(f.local_path);
    }
};
