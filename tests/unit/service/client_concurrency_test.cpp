// Overlapping edit requests against a real Client, a real database and the fake file server:
// edits of one (user, server path) pair run one at a time and leave one row, and the first
// requests of a new user make one user row and one device id.
#include <barrier>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "db/db.h"
#include "fakes/fake_server.h"
#include "monitor/tilvo_file_store.h"
#include "service/client.h"
#include "support/private_home.h"
#include "support/system_os.h"
#include "util/platform.h"

namespace tilvo {
namespace {

using service::HttpRequest;
using service::HttpResponse;

class ClientConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        // The document opener does nothing: no desktop here.
        util::set_os_for_tests(std::make_shared<test_support::NoOpenerOs>());
        api::reset_cache_for_tests();
        store_ = std::make_shared<monitor::TilvoFileStore>();
        client_ = std::make_unique<service::Client>(store_);
    }
    void TearDown() override {
        client_.reset();
        api::reset_cache_for_tests();
        util::set_os_for_tests(nullptr);
    }

    nlohmann::json edit(const std::string& user, const std::string& fs_path) {
        HttpRequest req;
        req.method = "POST";
        req.path = "/tilvo/edit";
        req.target = req.path;
        req.segments = {"tilvo", "edit"};
        req.version = "HTTP/1.1";
        req.headers = {{"Host", "127.0.0.1:9404"}, {"Origin", "https://files.pelnor.com"}};
        req.body = nlohmann::json{{"type", "CFS"}, {"fs_path", fs_path}, {"cfs_url", server_.base_url()},
                                  {"user", user}, {"cookies", nlohmann::json::object()}}
                       .dump();
        HttpResponse res;
        client_->handle(req, res);
        EXPECT_EQ(res.status, 200) << res.body;
        return nlohmann::json::parse(res.body);
    }

    // Runs `n` calls at once (all released together) and returns their answers.
    template <class Fn>
    std::vector<nlohmann::json> overlap(int n, Fn fn) {
        std::vector<nlohmann::json> answers(static_cast<std::size_t>(n));
        std::barrier start(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                answers[static_cast<std::size_t>(i)] = fn(i);
            });
        }
        for (auto& t : threads) t.join();
        return answers;
    }

    test_support::PrivateHome home_;
    fakes::FakeFileServer server_;
    std::shared_ptr<monitor::TilvoFileStore> store_;
    std::unique_ptr<service::Client> client_;
};

// Overlapping edits of one pair (a double click on the page): the first downloads and hands its
// copy to the desktop; every other one finds that copy just opened and answers busy, so no
// copy is replaced while its application may be starting on it.
TEST_F(ClientConcurrency, OverlappingEditsOfOnePairLeaveOneRowWhoseTokenWasHandedOut) {
    const auto uid = db::add_cfs_user("alice", server_.base_url(), "device-alice").value();
    db::update_user_with_device_id("token-alice", "device-alice");
    server_.route({.method = "GET", .path = "/api/v1/fs-content/docs/report.txt", .status = 200, .body = "draft",
                   .delay = 0.3});
    const std::string path = "/docs/report.txt";
    const auto answers = overlap(5, [&](int) { return edit("alice", path); });
    std::set<std::uint32_t> handed_out;
    int busy = 0;
    for (const auto& a : answers) {
        if (a.contains("token")) {
            handed_out.insert(a["token"].get<std::uint32_t>());
        } else {
            EXPECT_EQ(a.value("reason", ""), "File is already being edited.") << a.dump();
            ++busy;
        }
    }
    EXPECT_EQ(handed_out.size(), 1u);
    EXPECT_EQ(busy, 4);
    std::size_t rows = 0;
    std::uint32_t row_token = 0;
    for (const auto& row : db::get_all_files()) {
        if (row.fs_path != path || row.local_user_id != uid) continue;
        ++rows;
        row_token = row.local_file_token;
    }
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(handed_out.count(row_token), 1u);
    EXPECT_EQ(server_.requests_to("/api/v1/fs-content/docs/report.txt").size(), 1u);
}

TEST_F(ClientConcurrency, OverlappingFirstRequestsOfANewUserGiveOneDeviceIdAndOneUserRow) {
    for (const std::string user : {"bob", "carol", "dave", "erin"}) {
        const auto answers = overlap(12, [&](int i) { return edit(user, "/d/f" + std::to_string(i) + ".txt"); });
        std::set<std::string> ids;
        for (const auto& a : answers) ids.insert(a["data"]["device_id"].get<std::string>());
        EXPECT_EQ(ids.size(), 1u) << user;
        std::vector<std::string> rows;
        for (const auto& u : db::get_all_cfs_users()) {
            if (u.username == user) rows.push_back(u.details.value_or(""));
        }
        ASSERT_EQ(rows.size(), 1u) << user;
        EXPECT_EQ(rows.front(), *ids.begin());
    }
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tilvo
