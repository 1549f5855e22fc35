#include "api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "const/api_const.h"

namespace tilvo::api {
namespace {

using testing::ApiFixture;

class ApiCacheTest : public ApiFixture {};

TEST_F(ApiCacheTest, OneClientPerPairUntilRemoved) {
    add_user("alice", "a.example.test", "dev-a");
    add_user("alice", "b.example.test", "dev-b");
    add_user("bob", "a.example.test", "dev-c");

    auto a = get_pelnor_obj("alice", "a.example.test");
    EXPECT_EQ(get_pelnor_obj("alice", "a.example.test"), a);
    auto b = get_pelnor_obj("alice", "b.example.test");
    auto c = get_pelnor_obj("bob", "a.example.test");
    EXPECT_NE(b, a);
    EXPECT_NE(c, a);
    EXPECT_EQ(cache_size(), 3u);

    a->increase_timeout();
    remove_from_cfs_cache("alice", "a.example.test");
    remove_from_cfs_cache("nobody", "a.example.test");  // nothing to drop
    EXPECT_EQ(cache_size(), 2u);
    auto fresh = get_pelnor_obj("alice", "a.example.test");
    EXPECT_NE(fresh, a);
    EXPECT_EQ(fresh->failed_attempts(), 0);
    // A holder of the dropped client keeps its state.
    EXPECT_EQ(a->failed_attempts(), 1);
    EXPECT_EQ(get_pelnor_obj("alice", "b.example.test"), b);
}

TEST_F(ApiCacheTest, FailingConstructionCachesNothing) {
    add_user("alice", "a.example.test", "dev-a", std::nullopt);
    EXPECT_THROW(get_pelnor_obj("alice", "a.example.test"), std::runtime_error);
    EXPECT_EQ(cache_size(), 0u);

    db::update_user_with_device_id("tok", "dev-a");
    auto client = get_pelnor_obj("alice", "a.example.test");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(get_pelnor_obj("alice", "a.example.test"), client);
}

struct DevelopmentCase {
    const char* name;
    const char* config;
    const char* api;
};

void PrintTo(const DevelopmentCase& c, std::ostream* os) { *os << c.name; }

class ApiCacheDevelopmentTest : public ApiFixture, public ::testing::WithParamInterface<DevelopmentCase> {};

TEST_P(ApiCacheDevelopmentTest, ApiSegmentFollowsTheConfiguration) {
    if (*GetParam().config) write_config(GetParam().config);
    add_user("alice", "a.example.test", "dev-a");
    EXPECT_EQ(get_pelnor_obj("alice", "a.example.test")->api(), GetParam().api);
}

INSTANTIATE_TEST_SUITE_P(Table, ApiCacheDevelopmentTest,
                         ::testing::Values(DevelopmentCase{"Default", "", api_const::API_PRIVATE},
                                           DevelopmentCase{"True", "development = true\n", api_const::API_PUBLIC},
                                           DevelopmentCase{"CapitalTrue", "development = True\n", api_const::API_PRIVATE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiCacheTest, ConcurrentUseKeepsOneEntryPerPair) {
    add_user("alice", "a.example.test", "dev-a");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                auto client = get_pelnor_obj("alice", "a.example.test");
                EXPECT_NE(client, nullptr);
                if ((i + t) % 7 == 0) remove_from_cfs_cache("alice", "a.example.test");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(cache_size(), 1u);
}

}  // namespace
}  // namespace tilvo::api
