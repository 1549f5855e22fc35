// Many threads through the one connection at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "const/db_const.h"
#include "db/db.h"
#include "db_fixture.h"

using namespace tilvo::db;
using namespace tilvo::db::testing;

namespace {

class DbConcurrency : public DbFixture {};

constexpr int THREADS = 8;
constexpr int FILES_PER_THREAD = 40;

}  // namespace

TEST_F(DbConcurrency, ManyThreadsAddUpdateAndReadWithoutLosingARow) {
    reset_for_tests(db_path_, protector_);  // the threads race to open the connection
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &failures] {
            try {
                const std::string user = "user" + std::to_string(t);
                const std::string device = "dev-" + std::to_string(t);
                auto uid = add_cfs_user(user, "https://fs", device);
                if (!uid) throw std::runtime_error("no user id");
                update_user_with_device_id("token-" + std::to_string(t), device);
                set_cookies(*uid, "{\"t\": \"" + std::to_string(t) + "\"}");
                for (int i = 0; i < FILES_PER_THREAD; ++i) {
                    const std::string fs_path = "/t" + std::to_string(t) + "/f" + std::to_string(i);
                    auto token = add_file("/local" + fs_path, fs_path, *uid, {.mtime = i, .checksum = "c"});
                    update_file("/local" + fs_path, fs_path, *uid,
                                {.mtime = i + 1, .checksum = "d", .status = "locked", .lock_token = "L"});
                    auto row = get_file(fs_path, *uid);
                    if (!row || row->local_file_token != token || row->status != "locked") {
                        throw std::runtime_error("bad row " + fs_path);
                    }
                    if (!is_file_busy(fs_path)) throw std::runtime_error("not busy " + fs_path);
                    if (get_cfs_access_token(user, "https://fs") != "token-" + std::to_string(t)) {
                        throw std::runtime_error("bad token");
                    }
                    if (i % 4 == 3) delete_file(fs_path, *uid);
                    get_all_files();
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "thread " << t << ": " << e.what();
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0);

    auto users = get_all_cfs_users();
    ASSERT_EQ(users.size(), static_cast<std::size_t>(THREADS));
    std::map<std::int64_t, int> files_per_user;
    for (const auto& f : get_all_files()) {
        EXPECT_EQ(f.status, "locked");
        EXPECT_EQ(f.checksum, "d");
        ++files_per_user[f.local_user_id];
    }
    for (const auto& u : users) {
        EXPECT_EQ(files_per_user[u.local_user_id], FILES_PER_THREAD - FILES_PER_THREAD / 4) << u.username;
        EXPECT_EQ(u.access_token, "token-" + u.username.substr(4));
        EXPECT_TRUE(get_cookies(u.local_user_id));
    }
}
