#include "monitor/monitor.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/cfs.h"
#include "const/client_const.h"
#include "const/monitor_const.h"
#include "db/db.h"
#include "http_client/errors.h"
#include "log/log.h"
#include "monitor/discard.h"
#include "monitor/edit_state.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "monitor/tilvo_file_store.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/platform.h"
#include "util/path_text.h"

namespace tilvo::monitor {

namespace mc = monitor_const;
using client_const::CTX_MONITOR;

// ---- OfflineMonitorThrottler --------------------------------------------------------------------------

void OfflineMonitorThrottler::reset_offline_notifications() { _last_offline_modify_check = 0; }

bool OfflineMonitorThrottler::skip_fs_update() {
    const double now = util::clock().now();
    const bool skip = _last_offline_modify_check + mc::OFFLINE_MODIFY_CHECK_INTERVAL > now;
    if (!skip) _last_offline_modify_check = now;
    return skip;
}

// ---- Monitor --------------------------------------------------------------------------------------------

Monitor::Monitor(std::shared_ptr<TilvoFileStore> filestore) : Monitor(std::move(filestore), NetSchedule{}) {}

Monitor::Monitor(std::shared_ptr<TilvoFileStore> filestore, NetSchedule schedule)
    : filestore(std::move(filestore)) {
    // The records loaded together at the start look for stray files at passes spread over the
    // interval, not all in one tick (which would also flood the open tracker's event queue with
    // the folders' own open and close events).
    long phase = 0;
    for (const auto& [path, record] : this->filestore->get_tilvo_files()) {
        record->_proc_counter = static_cast<std::uint8_t>(phase++ % mc::PRESERVE_UNEXPECTED_POLICY_INTERVAL);
    }
    // _failing_file is absent before the thread starts: it may ping from now on.
    net_monitor_ = std::make_unique<net::NetworkMonitor>(
        [this] { return _ping(); }, [this](bool value) { _online_callback(value); }, schedule.offline_ping_interval,
        schedule.recovering_ping_interval, schedule.ping_count_to_recover);
    net_monitor_->start();
}

Monitor::~Monitor() {
    net_monitor_->stop();
    net_monitor_->join();
}

// The edit folders of the watched files that came and went since the last tick, handed to the
// open tracker together: one scan seeds all the folders that are new this tick, and a tick in
// which no file came or went costs no work per file here.
void Monitor::_watch_folders() {
    const TilvoFileStore::WatchedSet& files = filestore->get_tilvo_files();
    TilvoFileStore::Changes changes = filestore->take_changes();
    if (changes.added.empty() && changes.removed.empty()) {
        util::platform_obj().watch_folders({}, {});
        return;
    }
    const auto folder_of = [](std::string_view path) { return util::path_from_utf8(path).parent_path(); };
    std::vector<std::filesystem::path> added, removed;
    for (const auto& path : changes.removed) {
        // A folder stays watched while another watched file lies in it.
        const std::filesystem::path folder = folder_of(path);
        const std::string prefix = util::utf8_text(folder) + "/";
        bool still_used = false;
        for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
            if (folder_of(it->first) == folder) {
                still_used = true;
                break;
            }
        }
        if (!still_used) removed.push_back(folder);
    }
    for (const auto& path : changes.added) {
        std::filesystem::path folder = folder_of(path);
        if (added.empty() || added.back() != folder) added.push_back(std::move(folder));  // files of one folder come together
    }
    util::platform_obj().watch_folders(added, removed);
    // Files came or went: what their records' set-up and the tracker's seed left free goes back.
    util::release_free_memory();
}

void Monitor::_sweep_unowned() {
    const double now = util::clock().now();
    if (last_unowned_sweep_ == 0) last_unowned_sweep_ = now;  // the start-up sweep just ran
    if (now - last_unowned_sweep_ < mc::UNOWNED_SWEEP_INTERVAL) return;
    last_unowned_sweep_ = now;
    std::set<std::string> owned;
    for (const db::FileRow& row : db::get_all_files()) {
        owned.insert(util::utf8_text(util::path_from_utf8(row.local_path).parent_path()));
    }
    for (const auto& record : retired_) owned.insert(util::utf8_text(util::path_from_utf8(record->local_path).parent_path()));
    sweep_unowned_folders(owned, false);
}

void Monitor::run() {
    try {
        // The pages the last tick's commits (or the sweep's read of every row) left in the
        // database's cache go back before the allocator's look below: an idle tick reads none.
        db::release_memory();
        _watch_folders();
    } catch (...) {
        log::exception(mc::MSG_CANNOT_WATCH_FOLDERS, CTX_MONITOR);
    }
    if (!net_monitor_->online()) {
        _offline_routine();
    } else {
        _online_rotuine();
    }
}

void Monitor::_handle_retired() {
    for (auto& record : filestore->take_retired()) retired_.push_back(std::move(record));
    // After the drain, so that every replaced edit is either a row's or one of retired_.
    try {
        _sweep_unowned();
    } catch (...) {
        log::exception(mc::MSG_UNOWNED_SWEEP_FAILED, CTX_MONITOR);
    }
    std::vector<std::shared_ptr<TilvoFile>> waiting;
    for (auto& record : retired_) {
        try {
            record->update_local_file_status();
            // The last observation may predate an open of the last moments (its folder left the
            // tracker with the record): the copy goes only if a look taken now agrees.
            if (record->is_open_for_edit() || util::is_locked_now(util::path_from_utf8(record->local_path))) {
                // Its application may save again: the copy is handled once it lets go.
                if (record->local_file_status.is_locked_updated == record->local_file_status.checked) {
                    log::info(mc::MSG_RETIRED_IN_USE, CTX_MONITOR, clean(record->text()));
                }
                waiting.push_back(record);
                continue;
            }
        } catch (...) {
            log::exception(mc::MSG_CANNOT_RETIRE, CTX_MONITOR, clean(record->text()));
        }
        // What a failed rescue leaves stays in the edit folder with its state file, for the
        // next start-up.
        retire_record(*record);
    }
    retired_.swap(waiting);
}

bool Monitor::_process_one(const std::shared_ptr<TilvoFile>& record) {
    try {
        if (!record->pelnor_obj) return false;
        if (record->waiting_time()) return false;
        record->update_local_file_status();
        try {
            record->process_file();
        } catch (const http_client::ConnectionError&) {
            set_failing_file(record);
            log::info(mc::MSG_GOING_OFFLINE, CTX_MONITOR);
            fs_throttler.reset_offline_notifications();
            net_monitor_->set_offline();
            return false;
        } catch (const DiscardFileException&) {
            filestore->delete_file(record->local_path, record->fs_path, record->local_user_id);
            return false;
        }
        return record->awaits_settling();
    } catch (...) {
        log::exception(mc::MSG_CANNOT_PROCESS, CTX_MONITOR, clean(record->text()));
        return false;
    }
}

void Monitor::_online_rotuine() {
    const TilvoFileStore::WatchedSet& files = filestore->get_tilvo_files();
    _handle_retired();

    std::vector<std::shared_ptr<TilvoFile>> again;
    double changed_at = 0;
    for (const auto& [path, record] : files) {
        if (_process_one(record)) {
            again.push_back(record);
            changed_at = std::max(changed_at, record->local_file_status.mtime_updated);
        }
    }
    if (again.empty()) return;
    // A second observation of each changed copy, so that a save is uploaded within the tick
    // that saw it once it holds still.
    if (settle_wait) {
        settle_wait(changed_at + mc::SETTLE_TIME);
    } else {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        util::clock().wait_until(cv, lock, changed_at + mc::SETTLE_TIME, [] { return false; });
    }
    if (!net_monitor_->online()) return;
    for (const auto& record : again) _process_one(record);
}

void Monitor::_offline_routine() {
    const TilvoFileStore::WatchedSet& files = filestore->get_tilvo_files();
    _handle_retired();  // local work only: no server call
    if (fs_throttler.skip_fs_update()) return;
    for (const auto& [path, record] : files) {
        record->update_local_file_status();
        record->notify_offline();
    }
}

bool Monitor::_ping() {
    std::shared_ptr<api::Pelnor> client;
    {
        std::lock_guard<std::mutex> guard(failing_lock_);
        client = failing_client_;
    }
    if (!client) {
        log::info(mc::MSG_SKIPPING_PING, CTX_MONITOR);
        return true;
    }
    return client->is_online();
}

void Monitor::_online_callback(bool value) {
    log::info(mc::MSG_NETWORK_STATE, CTX_MONITOR,
              log::arg("state", value ? mc::NETWORK_ENABLED : mc::NETWORK_DISABLED));
}

std::shared_ptr<TilvoFile> Monitor::failing_file() const {
    std::lock_guard<std::mutex> guard(failing_lock_);
    return _failing_file;
}

void Monitor::set_failing_file(const std::shared_ptr<TilvoFile>& record) {
    std::lock_guard<std::mutex> guard(failing_lock_);
    _failing_file = record;
    failing_client_ = record->pelnor_obj;
}

}  // namespace tilvo::monitor
