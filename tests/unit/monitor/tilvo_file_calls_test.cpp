// The lock, unlock and upload calls of an edited file against the fake file server: every
// outcome of each call, with its result, push_success, log line and notices.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_client/errors.h"
#include "monitor/monitor_log.h"
#include "monitor/tilvo_file.h"
#include "unit/monitor/pass_fixture.h"

using namespace tilvo;
using monitor::LockOutcome;
using monitor::TilvoFile;
using test_support::Notice;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

class CallsTest : public test_support::PassTest {};

constexpr const char* SAVING = "Saving to Pelnor";
constexpr const char* SAVED = "Saved to Pelnor";
constexpr const char* FAILED = "Saving Failed";

}  // namespace

// Every lock outcome that returns: the triple, push_success from either start, the log line.
TEST_F(CallsTest, LockOutcomes) {
    struct Case {
        const char* name;
        std::vector<fakes::Answer> lock;
        std::vector<fakes::Answer> metadata;  // empty: no metadata query expected
        LockOutcome result;
        std::optional<bool> push_after;  // absent: unchanged
        std::string log;                 // exact message, or a prefix ending in "..."
        log::Level level;
    };
    const std::string headers_500 = "locking failed for file /Shared/report.docx: 500 {";
    const Case cases[] = {
        {"200 with a token", {answer(200, R"({"lock_token": "LT-1"})")}, {}, {"LT-1", "required", true}, true,
         "received lock token: LT-1", log::Level::info},
        {"200 without a token", {answer(200, R"({"other": 1})")}, {}, {"", "", true}, true,
         "received lock token: ", log::Level::info},
        {"423, may still lock", {answer(423)}, {answer(200, R"({"canUserLockFile": true})")},
         {"DUMMY_TOKEN", "", true}, true, "User alice can still edit the file /Shared/report.docx", log::Level::error},
        {"423, may not lock", {answer(423)}, {answer(200, R"({"canUserLockFile": false})")}, {"", "", false}, true,
         "", log::Level::info},
        {"423, metadata without the member", {answer(423)}, {answer(200, R"({"path": "/Shared"})")},
         {"", "", false}, false, "File metadata failed for: /Shared/report.docx, ...", log::Level::error},
        {"423, metadata not JSON", {answer(423)}, {answer(200, "<html>busy</html>")}, {"", "", false}, false,
         "File metadata failed for: /Shared/report.docx, ...", log::Level::error},
        {"423, metadata member not a boolean", {answer(423)}, {answer(200, R"({"canUserLockFile": "yes"})")},
         {"", "", false}, false, "File metadata failed for: /Shared/report.docx, ...", log::Level::error},
        {"423, metadata transfer fails", {answer(423)}, {dropped()}, {"", "", false}, false,
         "File metadata failed for: /Shared/report.docx, ...", log::Level::error},
        {"other status", {answer(500, "oops")}, {}, {"", "", false}, std::nullopt, headers_500 + "...",
         log::Level::error},
        {"transfer fails", {dropped()}, {}, {"", "", false}, false, "locking failed for: /Shared/report.docx, ...",
         log::Level::error},
    };
    for (const auto& c : cases) {
        for (const bool push_before : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (push_before ? ", push_success true" : ", push_success false"));
            server_.reset();
            db::delete_file(FS_PATH, uid_);
            auto f = make_record(dc::STATUS_DOWNLOADED, "draft", std::string("L") + (push_before ? "1" : "0") +
                                                                      std::to_string(&c - cases));
            f->push_success = push_before;
            serve_lock(c.lock);
            if (!c.metadata.empty()) serve_metadata(c.metadata);
            logs.clear();

            EXPECT_EQ(f->_lock_file(), c.result);
            EXPECT_EQ(f->push_success, c.push_after.value_or(push_before));
            EXPECT_EQ(lock_calls(), 1u);
            EXPECT_EQ(server_.requests_to(METADATA_URL).size(), c.metadata.empty() ? 0u : 1u);
            if (!c.log.empty()) {
                const bool prefix = c.log.size() > 3 && c.log.compare(c.log.size() - 3, 3, "...") == 0;
                const auto rec = prefix ? record_with_prefix(c.log.substr(0, c.log.size() - 3))
                                        : (logs.has(c.log) ? record_with_prefix(c.log) : std::nullopt);
                ASSERT_TRUE(rec) << c.log;
                EXPECT_EQ(rec->level, c.level);
            }
            // A call changes nothing of the record by itself: the policies store the triple.
            EXPECT_EQ(f->lock_token, "");
            EXPECT_EQ(f->status(), dc::STATUS_DOWNLOADED);
            EXPECT_EQ(row_of(FS_PATH, uid_).status, dc::STATUS_DOWNLOADED);
        }
    }
}

TEST_F(CallsTest, FailureLogsCarryTheErrorAndHeaders) {
    auto f = make_record();
    serve_lock({answer(500, "oops")});
    f->_lock_file();
    const auto status_line = record_with_prefix("locking failed for file /Shared/report.docx: 500 {");
    ASSERT_TRUE(status_line);
    EXPECT_NE(status_line->message.find("'Content-Length': '4'"), std::string::npos) << status_line->message;

    serve_lock({dropped()});
    f->_lock_file();
    const auto error_line = record_with_prefix("locking failed for: /Shared/report.docx, ");
    ASSERT_TRUE(error_line);
    EXPECT_FALSE(error_line->exception.empty());  // logged with the exception
}

TEST_F(CallsTest, LockSendsTheCurrentTokenAndTheTimeout) {
    auto f = make_record();
    f->lock_token = "DUMMY_TOKEN";
    serve_lock({answer(200, R"({"lock_token": "LT-2"})")});
    f->_lock_file();
    const auto reqs = requests_with(LOCK_URL);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"action": "lock", "lock_timeout": 660, "lock_token": "DUMMY_TOKEN"})");
}

TEST_F(CallsTest, ConnectionErrorsAreLoggedAndThrownWithPushSuccessUnchanged) {
    // The lock call itself: the user's server cannot be reached.
    const auto offline_uid = make_user("bob", "http://127.0.0.1:" + std::to_string(test_support::closed_port()));
    const fs::path p = make_copy("Zz99Yy");
    db::add_file(p.string(), FS_PATH, offline_uid, db::FileValues{});
    auto off = TilvoFile::build(row_of(FS_PATH, offline_uid));
    ASSERT_TRUE(off);
    for (const bool push : {true, false}) {
        off->push_success = push;
        logs.clear();
        EXPECT_THROW(off->_lock_file(), http_client::ConnectionError);
        EXPECT_EQ(off->push_success, push);
        EXPECT_NE(logs.index_of_prefix("Connection Error: "), -1);
        EXPECT_THROW(off->_unlock_file(), http_client::ConnectionError);
        EXPECT_EQ(off->push_success, push);
    }

    // The metadata query after a 423.
    auto f = make_record();
    f->push_success = false;
    serve_lock({answer(423)});
    serve_metadata({unreachable()});
    EXPECT_THROW(f->_lock_file(), http_client::ConnectionError);
    EXPECT_TRUE(f->push_success);  // the 423 had set it
    const auto rec = record_with_prefix("Connection Error while file metadata call: /Shared/report.docx, ");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, log::Level::error);
}

// A lock answer 200 that cannot be read is not foreseen: the error ends the pass; nothing of
// the record or the local copy changes.
TEST_F(CallsTest, UnreadableLockAnswerThrows) {
    for (const char* body : {"<html>ok</html>", R"(["LT"])", R"({"lock_token": 17})"}) {
        SCOPED_TRACE(body);
        auto f = make_record(dc::STATUS_DOWNLOADED, "keep me", std::string("U") + std::to_string(body[0] + 0));
        serve_lock({answer(200, body)});
        EXPECT_ANY_THROW(f->_lock_file());
        try {
            f->_lock_file();
        } catch (const http_client::ConnectionError&) {
            ADD_FAILURE() << "not a connection error";
        } catch (...) {
        }
        EXPECT_EQ(f->lock_token, "");
        EXPECT_EQ(test_support::read_file(copy_), "keep me");
        db::delete_file(FS_PATH, uid_);
    }
}

TEST_F(CallsTest, UnlockOutcomes) {
    struct Case {
        const char* name;
        fakes::Answer unlock;
        LockOutcome result;
        std::optional<bool> push_after;
        std::string log_prefix;
    };
    const Case cases[] = {
        {"200", answer(200), {"", "required", true}, true, ""},
        {"404 counts as released", answer(404), {"", "required", true}, true, ""},
        {"other status", answer(409), {"", "", false}, std::nullopt, "unlocking failed: /Shared/report.docx, 409"},
        {"transfer fails", dropped(), {"", "", false}, false, "unlocking failed: /Shared/report.docx, "},
    };
    for (const auto& c : cases) {
        for (const bool push_before : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (push_before ? ", push_success true" : ", push_success false"));
            server_.reset();
            db::delete_file(FS_PATH, uid_);
            auto f = make_record(dc::STATUS_LOCKED, "draft",
                                 std::string("N") + (push_before ? "1" : "0") + std::to_string(&c - cases));
            f->lock_token = "LT-9";
            f->push_success = push_before;
            serve_unlock({c.unlock});
            logs.clear();
            EXPECT_EQ(f->_unlock_file(), c.result);
            EXPECT_EQ(f->push_success, c.push_after.value_or(push_before));
            const auto reqs = requests_with(LOCK_URL);
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].body, R"({"action": "unlock", "lock_timeout": 660, "lock_token": "LT-9"})");
            if (c.log_prefix.empty()) {
                EXPECT_EQ(logs.index_of_prefix("unlocking failed"), -1);
            } else {
                const auto rec = record_with_prefix(c.log_prefix);
                ASSERT_TRUE(rec);
                EXPECT_EQ(rec->level, log::Level::error);
            }
        }
    }
}

// A successful upload: the content of the copy reaches the server, status, time, checksum and
// refresh flag change, the row is written, notices 3 and 4 follow.
TEST_F(CallsTest, SuccessfulUploadWritesTheRowAndNotifies) {
    struct Case {
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {dc::STATUS_LOCKED, dc::STATUS_LOCKED_AND_UPLOADED},
        {dc::STATUS_LOCKED_AND_UPLOADED, dc::STATUS_LOCKED_AND_UPLOADED},
        {dc::STATUS_DOWNLOADED, dc::STATUS_UNLOCKED_AND_UPLOADED},
        {dc::STATUS_UNLOCKED_AND_UPLOADED, dc::STATUS_UNLOCKED_AND_UPLOADED},
        {dc::STATUS_PENDING_DELETE, dc::STATUS_UNLOCKED_AND_UPLOADED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        server_.reset();
        db::delete_file(FS_PATH, uid_);
        auto f = make_record(c.from, "saved text", std::string("P") + std::to_string(&c - cases));
        const fs::path upload = copy_.parent_path() / "__tv_upload_copy";
        test_support::write_file(upload, "saved text v2");
        serve_upload({answer(200)});
        f->push_success = false;
        logs.clear();

        f->process_push(upload, 1700000123, "c0ffee");
        EXPECT_TRUE(f->push_success);
        EXPECT_EQ(f->status(), c.to);
        const auto row = row_of(FS_PATH, uid_);
        EXPECT_EQ(row.status, c.to);
        EXPECT_EQ(row.mtime, 1700000123);
        EXPECT_EQ(row.checksum, "c0ffee");
        EXPECT_EQ(row.fs_refresh, "required");
        EXPECT_EQ(notices(), (std::vector<Notice>{{SAVING, "report.docx is being saved to Pelnor."},
                                                  {SAVED, "report.docx has been saved successfully to Pelnor."}}));
        const auto reqs = server_.requests_to(UPLOAD_URL);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body, "saved text v2");
        EXPECT_TRUE(logs.has("process_push: " + log::repr(copy_.string()) + ", '/Shared/report.docx'"));
        EXPECT_TRUE(logs.has("File uploaded: '/Shared/report.docx'"));
        const auto answered = record_with_prefix("File upload succeeded: status(200), headers({");
        ASSERT_TRUE(answered);
        EXPECT_NE(answered->message.find("}), fs_path('/Shared/report.docx')"), std::string::npos);
    }
}

// The row is written before notice 4 is queued: a consumer that reads the row as soon as the
// notice arrives sees the new values.
TEST_F(CallsTest, RowIsWrittenBeforeTheSavedNotice) {
    auto f = make_record(dc::STATUS_LOCKED, "text");
    const fs::path upload = copy_.parent_path() / "__tv_upload_copy";
    test_support::write_file(upload, "text v2");
    serve_upload({answer(200)});
    std::atomic<bool> seen{false};
    db::FileRow at_notice;
    std::thread consumer([&] {
        for (int i = 0; i < 2; ++i) {
            auto e = notify::queue().pop(std::chrono::duration<double>(20));
            if (!e) return;
            if (*notify::find(*e->data, "title") == SAVED) {
                at_notice = db::get_file(FS_PATH, uid_).value_or(db::FileRow{});
                seen = true;
                return;
            }
        }
    });
    f->process_push(upload, 1700000456, "beef");
    consumer.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(at_notice.mtime, 1700000456);
    EXPECT_EQ(at_notice.checksum, "beef");
    EXPECT_EQ(at_notice.status, dc::STATUS_LOCKED_AND_UPLOADED);
}

TEST_F(CallsTest, FailedUploads) {
    auto f = make_record(dc::STATUS_LOCKED, "text");
    const auto before = row_of(FS_PATH, uid_);
    const fs::path upload = copy_.parent_path() / "__tv_upload_copy";
    test_support::write_file(upload, "text v2");

    // 403 three times: three "Saving to" notices, nothing else, push_success false each time.
    serve_upload({answer(403)});
    for (int i = 0; i < 3; ++i) {
        f->push_success = true;
        f->process_push(upload, 1700000999, "new");
        EXPECT_FALSE(f->push_success);
    }
    EXPECT_EQ(notice_titles(), (std::vector<std::string>{SAVING, SAVING, SAVING}));
    EXPECT_EQ(logs.index_of_prefix("File upload failed"), -1);
    EXPECT_NE(logs.index_of_prefix("File upload succeeded: status(403), headers({"), -1);

    // 500: notices 3 and 5, the error line with status and headers; status and row unchanged.
    serve_upload({answer(500, "boom")});
    f->push_success = true;
    f->process_push(upload, 1700000999, "new");
    EXPECT_FALSE(f->push_success);
    EXPECT_EQ(notices(), (std::vector<Notice>{{SAVING, "report.docx is being saved to Pelnor."},
                                              {FAILED, "Failed to save file report.docx to Pelnor."}}));
    const auto failed = record_with_prefix("File upload failed: status(500), headers({");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, log::Level::error);
    EXPECT_NE(failed->message.find("'Content-Length': '4'"), std::string::npos);
    EXPECT_NE(failed->message.find("fs_path('/Shared/report.docx')"), std::string::npos);

    // A transfer that fails, and a copy that cannot be read: notices 3 and 5.
    serve_upload({dropped()});
    for (const fs::path& source : {upload, copy_.parent_path() / "missing-copy"}) {
        f->push_success = true;
        logs.clear();
        f->process_push(source, 1700000999, "new");
        EXPECT_FALSE(f->push_success);
        EXPECT_EQ(notice_titles(), (std::vector<std::string>{SAVING, FAILED}));
        EXPECT_NE(logs.index_of_prefix("Error occurred while uploading: "), -1);
    }

    EXPECT_EQ(f->status(), dc::STATUS_LOCKED);
    EXPECT_EQ(f->mtime, before.mtime);
    EXPECT_EQ(f->fs_refresh(), "");
    EXPECT_EQ(row_of(FS_PATH, uid_), before);
}

TEST_F(CallsTest, UploadConnectionErrorIsThrownAfterTheSavingNotice) {
    auto f = make_record(dc::STATUS_LOCKED, "text");
    const fs::path upload = copy_.parent_path() / "__tv_upload_copy";
    test_support::write_file(upload, "text v2");
    serve_upload({unreachable()});
    f->push_success = false;
    EXPECT_THROW(f->process_push(upload, 1700000999, "new"), http_client::ConnectionError);
    EXPECT_FALSE(f->push_success);
    EXPECT_EQ(notice_titles(), std::vector<std::string>{SAVING});
    const auto rec = record_with_prefix("Connection Error: ");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->level, log::Level::error);
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED);
}

// The database refuses the write after a successful upload: the error reaches the pass, no
// "Saved to" notice is queued, and the local copy is untouched.
TEST_F(CallsTest, FailedCommitAfterUploadPropagates) {
    auto f = make_record(dc::STATUS_LOCKED, "text");
    const fs::path upload = copy_.parent_path() / "__tv_upload_copy";
    test_support::write_file(upload, "text v2");
    serve_upload({answer(200)});
    db::get_conn().execute(
        "CREATE TRIGGER refuse_writes BEFORE UPDATE ON fsfile BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    EXPECT_ANY_THROW(f->process_push(upload, 1700000999, "new"));
    EXPECT_EQ(notice_titles(), std::vector<std::string>{SAVING});
    EXPECT_EQ(row_of(FS_PATH, uid_).status, dc::STATUS_LOCKED);
    EXPECT_EQ(test_support::read_file(copy_), "text");
}

// Outside text never brings its control characters into a log line.
TEST_F(CallsTest, LockTokenWithControlCharactersIsLoggedEscaped) {
    auto f = make_record();
    serve_lock({answer(200, "{\"lock_token\": \"LT\\u001b[31m\\nX\"}")});
    const auto outcome = f->_lock_file();
    EXPECT_EQ(outcome.lock_token, "LT\x1b[31m\nX");  // kept as the server gave it
    EXPECT_TRUE(logs.has("received lock token: LT\\x1b[31m\\x0aX"));
}

// "%s"/"%r" messages with outside values: braces kept, control characters escaped.
TEST_F(CallsTest, PercentMessagesKeepBracesAndEscapeControlCharacters) {
    monitor::log_pct(log::Level::warning, "Unable to delete: %r, %s {literal} 100%%", "MONITOR ",
                     {log::repr("/tmp/{a}\n'b'"), "err\x1b"});
    EXPECT_TRUE(logs.has("Unable to delete: '/tmp/{a}\\x0a\\'b\\'', err\\x1b {literal} 100%"));
}
