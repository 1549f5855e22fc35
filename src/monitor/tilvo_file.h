#pragma once
// The edited-file record: the nine values of the file's database row, the link to its user's
// file server client, and what the monitor observes of the local copy.
//
// Threads: the monitor thread owns a watched record and is the only writer of its fields,
// except the refresh flag and the time of the web page's last check, which the status
// endpoint writes through get_and_clear_fs_refresh. `status`, `fs_refresh` and
// `last_ui_check` are therefore private behind `_ui_lock`; their accessors take it for one
// read or write and never across a database or network call. `_ui_lock` is a leaf lock:
// nothing else is taken while it is held.
//
// Time comes from util::clock(). Records are equal, and hash, by their local path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "db/db.h"
#include "monitor/local_file_status.h"

namespace tilvo::api {
class Pelnor;
}

namespace tilvo::monitor {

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

    // ---- Predicates (strict comparisons) -------------------------------------------------------
    bool is_already_uploaded() const;             // "pending_delete" or "unlocked+uploaded"
    bool is_very_old() const;                     // observed mtime older than "file_delete_max_timeout"
    bool is_downloaded_and_open_for_edit() const; // "downloaded" and held open
    bool is_open_for_edit() const;                // held open at the last observation
    bool is_locked_in_fs() const;                 // "locked" or "locked+uploaded"
    // No refresh flag pending, or the web page has not asked for UI_REFRESH_WAIT_TIMEOUT
    // (then the flag is cleared in memory and a line logged).
    bool is_refreshed_in_fs();
    bool is_ready_for_cleanup() const;            // "pending_delete" and settled
    bool is_lock_refresh_required() const;        // lock_cache::need_lock_refresh(token)
    bool is_modified() const;                     // observed mtime differs from the stored one
    bool lock_unlock_attempts_exceeded() const;   // lock_attempts >= MAX_LOCK_ATTEMPTS

    // For the status endpoint: records the time of this check, clears the refresh flag (in
    // memory) and returns whether it was "required".
    bool get_and_clear_fs_refresh();

    // Observes the local copy once; returns whether anything changed.
    bool update_local_file_status();

    // Writes the eight values to the row of (fs_path, local_user_id); errors propagate.
    void commit_state();

    // Copies the local file to UPLOAD_COPY_FILENAME in its folder and returns (copy path, new
    // checksum); nothing when the observed size is 0 or the content equals `checksum` (the
    // copy is then removed). Copy failures propagate.
    std::optional<std::pair<std::filesystem::path, std::string>> prepare_upload_copy();

    // While offline: the offline notice, once per local modification time.
    void notify_offline();

    // Retry back-off of the user's client (shared by all records of that user and server).
    // Throw std::logic_error when the record has no client.
    bool waiting_time();
    void reset_connection();
    void increase_timeout();
    bool retries_exceeded();

    // ---- Rescue of files the edit must not lose (tilvo_file_rescue.cpp) ------------------------
    // Moves one file of the edit to the Desktop rescue folder and sends notice 9; true when moved.
    // `base_tmp_dir` is the edit folder when the file was found by a folder scan, absent for the
    // document itself.
    bool _move_to_desktop_and_notify(const std::filesystem::path& local_path,
                                     const std::optional<std::filesystem::path>& base_tmp_dir);
    // Rescues every non-temporary file of the edit folder (the document itself too unless
    // `exclude_local_path`); true when every file found was moved.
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

    // ---- Stored fields (row order; status and fs_refresh above) ---------------------------------
    const std::string local_path;
    std::string fs_path;
    std::int64_t mtime = 0;
    std::string checksum;
    std::string lock_token;
    std::int64_t local_user_id = 0;
    const std::uint32_t local_file_token = 0;

    // ---- In-memory fields -----------------------------------------------------------------------
    bool push_success = true;
    std::shared_ptr<api::Pelnor> pelnor_obj;
    std::optional<std::string> username;
    std::optional<std::string> domain;
    std::optional<std::string> store_name;
    LocalFileStatus local_file_status;
    std::int64_t offline_notification_sent_tm = 0;
    int lock_attempts = 0;
    long _proc_counter = 0;

    bool operator==(const TilvoFile& other) const { return local_path == other.local_path; }
    bool operator==(const std::string& path) const { return local_path == path; }

private:
    api::Pelnor& client() const;

    std::optional<std::string> fs_url_;  // the user's base URL, for relink_client
    bool awaiting_client_ = false;

    mutable std::mutex _ui_lock;
    std::string status_;
    std::string fs_refresh_;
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
