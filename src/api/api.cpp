#include "api/api.h"

#include <mutex>
#include <utility>
#include <vector>

#include "const/api_const.h"
#include "const/client_const.h"
#include "const/path_const.h"
#include "log/log.h"
#include "util/config.h"

namespace tilvo::api {

namespace {

struct Entry {
    std::string user;
    std::string cfs_url;
    std::shared_ptr<Pelnor> client;
};

// The cache in the order the clients were first stored.
struct Cache {
    std::mutex mutex;
    std::vector<Entry> entries;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

std::vector<Entry>::iterator find_entry(std::vector<Entry>& entries, const std::string& user,
                                        const std::string& cfs_url) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->user == user && it->cfs_url == cfs_url) {
            return it;
        }
    }
    return entries.end();
}

bool development_mode() {
    return util::get_local_config().text(path_const::CONFIG_DEVELOPMENT) == path_const::CONFIG_TRUE;
}

}  // namespace

std::shared_ptr<Pelnor> get_pelnor_obj(const std::string& user, const std::string& cfs_url) {
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        auto it = find_entry(c.entries, user, cfs_url);
        if (it != c.entries.end()) {
            return it->client;
        }
    }
    auto client = std::make_shared<Pelnor>(user, cfs_url, development_mode());
    std::lock_guard lock(c.mutex);
    auto it = find_entry(c.entries, user, cfs_url);
    if (it != c.entries.end()) {
        it->client = client;
    } else {
        c.entries.push_back(Entry{user, cfs_url, client});
    }
    return client;
}

void remove_from_cfs_cache(const std::string& user, const std::string& cfs_url) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = find_entry(c.entries, user, cfs_url);
    if (it != c.entries.end()) {
        c.entries.erase(it);
    }
}

void post_device_tracking_info() {
    std::vector<std::shared_ptr<Pelnor>> snapshot;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        snapshot.reserve(c.entries.size());
        for (const Entry& e : c.entries) {
            snapshot.push_back(e.client);
        }
    }
    for (const auto& client : snapshot) {
        try {
            client->post_device_tracking_info();
        } catch (...) {
            log::info(api_const::MSG_TRACKING_CALL_FAILED, client_const::CTX_API_CFS, client->user(),
                      client->cfs_url(), log::arg("ex", log::describe_exception(std::current_exception())));
        }
    }
}

std::size_t cache_size() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.entries.size();
}

void reset_cache_for_tests() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

}  // namespace tilvo::api
