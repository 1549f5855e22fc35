#include "monitor/tilvo_file_store.h"

#include <vector>

#include "const/client_const.h"
#include "const/monitor_const.h"
#include "db/db.h"
#include "log/log.h"
#include "util/clock.h"

namespace tilvo::monitor {

namespace mc = tilvo::monitor_const;
using tilvo::client_const::CTX_MONITOR;

namespace {
// {'a', 'b'}
std::string paths_text(const std::set<std::string>& paths) {
    std::string out = "{";
    bool first = true;
    for (const auto& p : paths) {
        if (!first) out += ", ";
        first = false;
        out += log::repr(p);
    }
    return out + "}";
}
}  // namespace

TilvoFileStore::TilvoFileStore() { _reload_from_db(); }

std::uint32_t TilvoFileStore::add_file(const std::string& local_path, const std::string& fs_path,
                                       std::int64_t local_user_id, const std::string& status) {
    db::FileValues values;
    values.status = status;
    const std::uint32_t token = db::add_file(local_path, fs_path, local_user_id, values);
    const std::optional<db::FileRow> row = db::get_file(fs_path, local_user_id);

    std::lock_guard<std::mutex> lock(_lock);
    log::info(mc::MSG_REGISTER_ADD, CTX_MONITOR, local_path);
    FilePtr record = row ? TilvoFile::build(*row) : nullptr;
    if (record) {
        _add_queue.emplace(record->local_path, record);  // an already queued record stays
        _token_index.assign(record);
        _queued = true;
    }
    return token;
}

std::optional<std::string> TilvoFileStore::delete_file(const std::string& local_path, const std::string& fs_path,
                                                       std::int64_t local_user_id) {
    const std::optional<db::FileRow> replaced = db::get_file(fs_path, local_user_id);
    std::optional<std::string> other;
    if (replaced && replaced->local_path != local_path) other = replaced->local_path;
    if (other) {
        std::lock_guard<std::mutex> lock(_lock);
        const auto known = [this](const std::string& path) {
            return _tilvo_files.count(path) != 0 || _add_queue.count(path) != 0;
        };
        if (known(local_path)) {
            // A record of its own that a newer edit replaced: the row is the newer edit's.
            other.reset();
            log::info(mc::MSG_REGISTER_RM, CTX_MONITOR, local_path);
            _rm_queue.insert(local_path);
            _queued = true;
            return other;
        }
        // Marked before the row goes, so that the earlier record stops writing the pair's row
        // before the new edit's row exists.
        const auto retire_in = [&other](auto& where) {
            const auto it = where.find(*other);
            if (it != where.end()) it->second->retired = true;
        };
        retire_in(_tilvo_files);
        retire_in(_add_queue);
    }
    db::delete_file(fs_path, local_user_id);

    log::info(mc::MSG_REGISTER_RM, CTX_MONITOR, local_path);
    if (other) log::info(mc::MSG_REGISTER_RM, CTX_MONITOR, *other);

    std::lock_guard<std::mutex> lock(_lock);
    _rm_queue.insert(local_path);
    if (other) {
        _rm_queue.insert(*other);
        _retired_paths.insert(*other);
    }
    _queued = true;
    return other;
}

std::optional<StatusEntry> TilvoFileStore::get_and_clear_webui_refresh_status(std::uint32_t local_file_token) {
    FilePtr record;
    {
        std::lock_guard<std::mutex> lock(_lock);
        const auto it = _token_index.find(local_file_token);
        if (it == _token_index.end()) return std::nullopt;
        record = it->second;
    }
    StatusEntry entry;
    entry.token = record->local_file_token;
    entry.status = record->status();
    entry.modified = record->get_and_clear_fs_refresh();
    return entry;
}

const TilvoFileStore::WatchedSet& TilvoFileStore::get_tilvo_files() {
    if (_awaiting_client) _relink_waiting();
    if (!_queued.load()) return _tilvo_files;

    std::lock_guard<std::mutex> lock(_lock);
    if (!_rm_queue.empty()) {
        std::vector<std::string> leaving;
        for (const auto& path : _rm_queue) {
            if (_tilvo_files.count(path)) leaving.push_back(path);
        }
        if (!leaving.empty()) {
            log::info(mc::MSG_REMOVING, CTX_MONITOR, paths_text(_rm_queue));
            for (const auto& path : leaving) {
                if (_retired_paths.count(path)) _retired.push_back(_tilvo_files.at(path));
                _changes.removed.push_back(path);
                _tilvo_files.erase(path);
            }
        }
    }
    for (const auto& [path, record] : _add_queue) {
        if (_retired_paths.count(path)) {  // replaced before it entered the loop
            _retired.push_back(record);
            continue;
        }
        if (_tilvo_files.count(path)) {
            log::info(mc::MSG_ALREADY_IN_LOOP, CTX_MONITOR, record->text());
            continue;
        }
        _add_tilvo_file_to_monitor_loop(record);
    }
    _rebuild_index();
    _add_queue.clear();
    _rm_queue.clear();
    _retired_paths.clear();
    _queued = false;
    return _tilvo_files;
}

void TilvoFileStore::note_opened(const std::string& local_path) {
    const double now = util::clock().now();
    std::lock_guard<std::mutex> lock(_lock);
    for (auto it = _opened.begin(); it != _opened.end();) {  // the map holds only recent ones
        it = now - it->second > mc::REEDIT_OPEN_GRACE ? _opened.erase(it) : std::next(it);
    }
    _opened[local_path] = now;
}

bool TilvoFileStore::opened_recently(const std::string& local_path) {
    std::lock_guard<std::mutex> lock(_lock);
    const auto it = _opened.find(local_path);
    return it != _opened.end() && util::clock().now() - it->second <= mc::REEDIT_OPEN_GRACE;
}

TilvoFileStore::Changes TilvoFileStore::take_changes() {
    Changes out;
    std::swap(out, _changes);
    return out;
}

std::vector<TilvoFileStore::FilePtr> TilvoFileStore::take_retired() {
    std::lock_guard<std::mutex> lock(_lock);
    std::vector<FilePtr> out;
    out.swap(_retired);
    return out;
}

void TilvoFileStore::_reload_from_db() {
    std::lock_guard<std::mutex> lock(_lock);
    // Every row at once, sorted once: of two rows of one local path the first one is watched.
    std::vector<FilePtr> loaded;
    for (const db::FileRow& row : db::get_all_files()) {
        FilePtr record = TilvoFile::build(row);
        if (!record) continue;
        _log_adding(*record);
        loaded.push_back(std::move(record));
    }
    _tilvo_files.replace(loaded, /*keep_first=*/true);
    for (const auto& record : loaded) {
        if (_tilvo_files.at(local_path_of(*record)) == record) _changes.added.emplace_back(record->local_path);
    }
    _rebuild_index();
}

void TilvoFileStore::_log_adding(const TilvoFile& tilvo_file) { log::info(mc::MSG_ADDING, CTX_MONITOR, tilvo_file.text()); }

void TilvoFileStore::_add_tilvo_file_to_monitor_loop(const FilePtr& tilvo_file) {
    _log_adding(*tilvo_file);
    if (_tilvo_files.emplace(tilvo_file)) _changes.added.push_back(tilvo_file->local_path);
}

void TilvoFileStore::_rebuild_index() {
    std::vector<FilePtr> tokens;
    tokens.reserve(_tilvo_files.size());
    _awaiting_client = 0;
    for (const auto& [path, record] : _tilvo_files) {
        tokens.push_back(record);
        if (record->awaiting_client()) ++_awaiting_client;
    }
    _token_index.replace(std::move(tokens), /*keep_first=*/false);  // as an assignment in path order would
}

void TilvoFileStore::_relink_waiting() {
    const double now = util::clock().now();
    if (!_relink_requested.exchange(false) && now - _last_relink <= mc::RELINK_INTERVAL) return;
    _last_relink = now;
    std::size_t waiting = 0;
    for (const auto& [path, record] : _tilvo_files) {
        if (record->awaiting_client() && !record->relink_client()) ++waiting;
    }
    _awaiting_client = waiting;
}

}  // namespace tilvo::monitor
