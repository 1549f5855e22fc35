#include "monitor/monitor.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/cfs.h"
#include "const/client_const.h"
#include "http_client/errors.h"
#include "log/log.h"
#include "monitor/discard.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "monitor/tilvo_file_store.h"
#include "util/clock.h"
#include "util/platform.h"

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

// The edit folders of the watched files, handed to the open tracker together: one scan seeds
// all the folders that are new this tick.
void Monitor::_watch_folders() {
    std::vector<std::filesystem::path> folders;
    std::string last;
    for (const auto& [path, record] : filestore->get_tilvo_files()) {
        std::string folder = std::filesystem::path(path).parent_path().string();
        if (folder == last) continue;  // files of one folder come together
        folders.emplace_back(folder);
        last = std::move(folder);
    }
    util::platform_obj().watch_folders(folders);
}

void Monitor::run() {
    try {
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

void Monitor::_online_rotuine() {
    const TilvoFileStore::WatchedSet& files = filestore->get_tilvo_files();
    // Edits that a newer edit of the same server file replaced: their copies are deleted when
    // unchanged and rescued otherwise. Never a server call, never a database write.
    for (const auto& record : filestore->take_retired()) retire_record(*record);

    for (const auto& [path, record] : files) {
        try {
            if (!record->pelnor_obj) continue;
            if (record->waiting_time()) continue;
            record->update_local_file_status();
            try {
                record->process_file();
            } catch (const http_client::ConnectionError&) {
                set_failing_file(record);
                log::info(mc::MSG_GOING_OFFLINE, CTX_MONITOR);
                fs_throttler.reset_offline_notifications();
                net_monitor_->set_offline();
            } catch (const DiscardFileException&) {
                filestore->delete_file(record->local_path, record->fs_path, record->local_user_id);
            }
        } catch (...) {
            log::exception(mc::MSG_CANNOT_PROCESS, CTX_MONITOR, clean(record->text()));
        }
    }
}

void Monitor::_offline_routine() {
    if (fs_throttler.skip_fs_update()) return;
    for (const auto& [path, record] : filestore->get_tilvo_files()) {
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
