#pragma once
// Fixture of the server calls and the processing pass: the monitor fixture (private HOME, real
// state database, captured logs, manual clock) plus the fake file server, a user of that
// server, one edited document in its edit folder with its row, and the record built from it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "const/db_const.h"
#include "db/db.h"
#include "fakes/fake_server.h"
#include "monitor/tilvo_file.h"
#include "notify/notify.h"
#include "unit/monitor/monitor_fixture.h"
#include "util/file_info.h"

namespace tilvo::test_support {

using fakes::closed_port;

struct Notice {
    std::string title;
    std::string message;
    bool operator==(const Notice&) const = default;
};

class PassTest : public MonitorTest {
protected:
    static constexpr const char* FS_PATH = "/Shared/report.docx";
    static constexpr const char* LOCK_URL = "/api/v1/fs/Shared/report.docx";
    static constexpr const char* UPLOAD_URL = "/api/v1/fs-content/Shared/report.docx";
    static constexpr const char* METADATA_URL = "/rest/public/1.0/fsi";

    void SetUp() override {
        MonitorTest::SetUp();
        uid_ = make_user("alice", server_.base_url());
    }

    // The document in its edit folder, its row in `status`, and the record built from it.
    std::shared_ptr<monitor::TilvoFile> make_record(const std::string& status = db_const::STATUS_DOWNLOADED,
                                                    const std::string& content = "first draft",
                                                    const std::string& folder = "Ab12Cd") {
        copy_ = make_copy(folder, "report.docx", content);
        db::FileValues v;
        v.status = status;
        db::add_file(copy_.string(), FS_PATH, uid_, v);
        auto record = monitor::TilvoFile::build(row_of(FS_PATH, uid_));
        EXPECT_TRUE(record);
        return record;
    }

    // Two observations half a second apart: a change seen by both has settled.
    void observe_settled(monitor::TilvoFile& f) {
        f.update_local_file_status();
        clock_->advance(0.5);
        f.update_local_file_status();
    }

    // A route of the fake file server; `contains` picks lock or unlock bodies apart.
    void serve(const std::string& path, std::vector<fakes::Answer> answers,
               std::optional<std::string> contains = std::nullopt) {
        fakes::Route r;
        r.method = "POST";
        r.path = path;
        r.responses = std::move(answers);
        r.body_contains = std::move(contains);
        server_.route(r);
    }
    static fakes::Answer answer(int status, std::string body = "") {
        fakes::Answer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    }
    // An answer that closes the connection without a status line.
    static fakes::Answer dropped() {
        fakes::Answer a = answer(200);
        a.drop = true;
        return a;
    }
    // An answer that redirects to a port where nothing listens: a connection error.
    static fakes::Answer unreachable() {
        fakes::Answer a = answer(302);
        a.redirect_to = "http://127.0.0.1:" + std::to_string(closed_port()) + "/gone";
        return a;
    }
    void serve_lock(std::vector<fakes::Answer> answers) { serve(LOCK_URL, std::move(answers), "\"lock\""); }
    void serve_unlock(std::vector<fakes::Answer> answers) { serve(LOCK_URL, std::move(answers), "\"unlock\""); }
    void serve_upload(std::vector<fakes::Answer> answers) { serve(UPLOAD_URL, std::move(answers)); }
    void serve_metadata(std::vector<fakes::Answer> answers) { serve(METADATA_URL, std::move(answers)); }

    // Recorded requests of one kind.
    std::vector<fakes::RecordedRequest> requests_with(const std::string& path, const std::string& body_part = "") {
        std::vector<fakes::RecordedRequest> out;
        for (auto& r : server_.requests_to(path)) {
            if (body_part.empty() || (r.body && r.body->find(body_part) != std::string::npos)) out.push_back(r);
        }
        return out;
    }
    std::size_t lock_calls() { return requests_with(LOCK_URL, "\"action\": \"lock\"").size(); }
    std::size_t unlock_calls() { return requests_with(LOCK_URL, "\"action\": \"unlock\"").size(); }
    std::size_t upload_calls() { return server_.requests_to(UPLOAD_URL).size(); }

    // The notices queued so far, oldest first; the queue is emptied.
    std::vector<Notice> notices() {
        std::vector<Notice> out;
        while (auto e = notify::queue().pop(std::chrono::duration<double>(0))) {
            out.push_back({*notify::find(*e->data, "title"), *notify::find(*e->data, "message")});
        }
        return out;
    }
    std::vector<std::string> notice_titles() {
        std::vector<std::string> out;
        for (const auto& n : notices()) out.push_back(n.title);
        return out;
    }

    // The level of the first record with exactly this message; absent when none.
    std::optional<log::Level> level_of(const std::string& message) {
        for (const auto& r : logs.records()) {
            if (r.message == message) return r.level;
        }
        return std::nullopt;
    }
    std::optional<log::Record> record_with_prefix(const std::string& prefix) {
        for (const auto& r : logs.records()) {
            if (r.message.rfind(prefix, 0) == 0) return r;
        }
        return std::nullopt;
    }

    fakes::FakeFileServer server_;
    std::int64_t uid_ = 0;
    fs::path copy_;
};

}  // namespace tilvo::test_support
