// The processing pass of an edited file: every transition of the state machine as one pass
// over a real document in its edit folder, with a real state database, the fake file server,
// the manual clock and the document held open by this process; then the courses that take
// several passes, the failures that end a pass, and the retiring of a replaced edit.
#include <gtest/gtest.h>

#include <optional>

#include "const/monitor_const.h"
#include "http_client/errors.h"
#include "monitor/discard.h"
#include "monitor/lock_cache.h"
#include "monitor/tilvo_file.h"
#include "monitor/tilvo_file_store.h"
#include "unit/monitor/pass_fixture.h"
#include "util/platform.h"

using namespace tilvo;
using monitor::DiscardFileException;
using monitor::TilvoFile;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr const char* SAVING = "Saving to Pelnor";
constexpr const char* SAVED = "Saved to Pelnor";
constexpr const char* FAILED = "Saving Failed";
constexpr const char* RESCUED_DOC = "Tilvo could not save report.docx";
constexpr const char* RESCUED_STRAY = "Tilvo could not save report-copy.docx";
constexpr const char* STRAY = "report-copy.docx";
constexpr std::int64_t DOWNLOADED_MTIME = 1600000000;
constexpr std::int64_t SAVED_MTIME = 1600000100;

// Windows refuses to move a file that a program holds open without sharing its deletion, as
// HeldOpen holds it: the rescue places a copy and the file stays with its program. A POSIX
// rename moves an open file.
#ifdef _WIN32
constexpr bool HELD_FILES_STAY = true;
#else
constexpr bool HELD_FILES_STAY = false;
#endif
// Windows tells a file held open only by the folder-entry test, which finds any held entry of
// the folder: beside a held document every stray file counts as held, and is copied, not moved.
#ifdef _WIN32
constexpr bool HELD_FOLDER_HOLDS_EVERY_FILE = true;
#else
constexpr bool HELD_FOLDER_HOLDS_EVERY_FILE = false;
#endif
constexpr const char* GIVE_UP_KEPT = "Unsaved changes of ";

enum class Content { unchanged, changed, same_content, empty };
enum class Row { unchanged, written };

void set_mtime(const fs::path& p, std::int64_t seconds) { ASSERT_TRUE(test_support::set_file_times(p, seconds)) << p; }

// One row of the transitions table as one pass: the record's state and the server's answers
// before, the state, row, notices, calls and files after.
struct Step {
    const char* name;
    // ---- before
    const char* from = dc::STATUS_DOWNLOADED;
    bool open = false;                 // held open by this process
    std::optional<bool> open_at_pass{};  // held open at the pass's observation, when it differs
    Content content = Content::unchanged;
    const char* refresh = "";          // the record's refresh flag
    const char* lock_token = "";
    std::optional<double> lock_age{};  // seconds since this token's last lock; absent: never locked
    int lock_attempts = 0;
    bool push_success = true;
    int client_failures = 0;           // back-off failures the user's client has counted
    double settled = 1;                // seconds from the first observation to the pass
    std::optional<double> missing_for{};  // the copy was deleted this long before the pass
    bool page_polled = false;          // the status endpoint read the flag just before the pass
    bool stray = false;                // "report-copy.docx" beside the document
    bool subfolder = false;            // a folder of the application's beside the document
    bool block_rescue = false;         // the Desktop rescue folder cannot be created
    long proc_counter = 0;             // passes before this one
    std::vector<fakes::Answer> lock{}, metadata{}, unlock{}, upload{};
    // ---- after
    const char* to = nullptr;  // status after the pass
    const char* refresh_after = "";
    Row row = Row::unchanged;  // written: the row holds status, refresh flag and lock token of the record
    bool discarded = false;
    std::vector<std::string> notices{};  // titles
    int lock_calls = 0, unlock_calls = 0, upload_calls = 0;
    int lock_attempts_after = -1;    // -1: as before
    int client_failures_after = -1;  // -1: not checked
    const char* lock_token_after = nullptr;  // nullptr: not checked
    std::optional<std::int64_t> mtime_after{};
    bool copy_kept = true;
    bool stray_kept = false;                 // with `stray`: still in the edit folder
    std::vector<std::string> rescued{};      // names now in the user's rescue folder
    bool folder_kept = true;                 // the edit folder is still there
    const char* log = nullptr;               // a log line that starts so
};

fakes::Answer ok(std::string body = "") {
    fakes::Answer a;
    a.status = 200;
    a.body = std::move(body);
    return a;
}
fakes::Answer status(int code) {
    fakes::Answer a;
    a.status = code;
    a.body = "";
    return a;
}

class PassPolicyTest : public test_support::PassTest {
protected:
    fs::path rescue_root() const { return home_.path() / "Desktop" / "Pelnor Tilvo Failed Uploads"; }
    fs::path rescue_folder() const { return rescue_root() / "alice@127" / "Shared"; }
    std::vector<std::string> rescued_names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(rescue_root(), ec)) {
            if (e.is_regular_file()) out.push_back(e.path().lexically_relative(rescue_folder()).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Observes the copy and runs one pass; true when the record was discarded.
    // One tick of the loop for this record: observe and process, and when a change has not
    // settled yet, the loop's second look half a second later.
    bool pass(TilvoFile& f) {
        f.update_local_file_status();
        try {
            f.process_file();
            if (!f.awaits_settling()) return false;
            clock_->advance(monitor_const::SETTLE_TIME);
            f.update_local_file_status();
            f.process_file();
        } catch (const DiscardFileException&) {
            return true;
        }
        return false;
    }

    // Holds the document open (or lets it go) and makes the next observation see it.
    void hold_open(bool open) {
        if (open) {
            holder_.emplace(copy_);
            ASSERT_TRUE(holder_->is_open());
        } else {
            holder_.reset();
        }
        util::reset_platform_for_tests();
    }

    // Holds the document open (or lets it go) and observes it once, then lets the time pass after
    // which the next observation confirms it held (let go).
    void settle(TilvoFile& f, bool open) {
        hold_open(open);
        f.update_local_file_status();
        clock_->advance(open ? monitor_const::HOLD_CONFIRM_TIME : monitor_const::RELEASE_CONFIRM_TIME);
    }

    // The record's last successful lock, `age` seconds before now.
    void locked_ago(const TilvoFile& f, double age) {
        const double now = clock_->now();
        clock_->set(now - age);
        monitor::lock_cache::update_lock_refresh_timestamp(f.local_file_token);
        clock_->set(now);
    }

    void run(const Step& s, int index);

    std::optional<test_support::HeldOpen> holder_;
};

void PassPolicyTest::run(const Step& s, int index) {
    // A clean slate: server script, row, lock times, back-off, notices, rescue folder.
    server_.reset();
    db::delete_file(FS_PATH, uid_);
    monitor::lock_cache::reset_for_tests();
    hold_open(false);
    notices();
    fs::remove_all(home_.path() / "Desktop");
    const std::string folder = "St" + std::to_string(100 + index);

    // The downloaded document and its row.
    const fs::path doc = edits_ / folder / "report.docx";
    fs::create_directories(doc.parent_path());
    write_file(doc, "first draft");
    set_mtime(doc, DOWNLOADED_MTIME);
    if (s.stray) write_file(doc.parent_path() / STRAY, "saved under another name");
    if (s.subfolder) fs::create_directories(doc.parent_path() / "report_files");
    write_file(doc.parent_path() / "README.txt", "readme");
    db::FileValues v;
    v.status = s.from;
    db::add_file(doc.string(), FS_PATH, uid_, v);
    copy_ = doc;
    auto f = TilvoFile::build(row_of(FS_PATH, uid_));
    ASSERT_TRUE(f);
    f->pelnor_obj->reset_connection();

    // What the user did to the copy.
    switch (s.content) {
        case Content::unchanged: break;
        case Content::changed: write_file(doc, "second draft"); break;
        case Content::same_content: break;
        case Content::empty: write_file(doc, ""); break;
    }
    if (s.content != Content::unchanged) set_mtime(doc, SAVED_MTIME);

    f->set_fs_refresh(s.refresh);
    f->lock_token = s.lock_token;
    f->lock_attempts = s.lock_attempts;
    f->push_success = s.push_success;
    f->_proc_counter = s.proc_counter;
    for (int i = 0; i < s.client_failures; ++i) f->increase_timeout();
    if (s.block_rescue) {
        fs::create_directories(rescue_root().parent_path());
        write_file(rescue_root(), "not a folder");
    }
    if (!s.lock.empty()) serve_lock(s.lock);
    if (!s.metadata.empty()) serve_metadata(s.metadata);
    if (!s.unlock.empty()) serve_unlock(s.unlock);
    if (!s.upload.empty()) serve_upload(s.upload);
    hold_open(s.open);

    // The first observation, then time passes until the pass.
    f->update_local_file_status();
    if (s.missing_for) {
        hold_open(false);
        fs::remove(doc);
        clock_->advance(1);
        f->update_local_file_status();
        clock_->advance(*s.missing_for);
    } else {
        clock_->advance(s.settled);
    }
    if (s.page_polled) f->get_and_clear_fs_refresh();
    if (s.lock_age) locked_ago(*f, *s.lock_age);
    if (s.open_at_pass) hold_open(*s.open_at_pass);
    const db::FileRow before = row_of(FS_PATH, uid_);
    logs.clear();

    const bool discarded = pass(*f);

    EXPECT_EQ(discarded, s.discarded);
    EXPECT_EQ(f->status(), s.to);
    EXPECT_EQ(f->fs_refresh(), s.refresh_after);
    const db::FileRow after = row_of(FS_PATH, uid_);
    if (s.row == Row::written) {
        EXPECT_EQ(after.status, s.to);
        EXPECT_EQ(after.fs_refresh, s.refresh_after);
        EXPECT_EQ(after.lock_token, f->lock_token);
        EXPECT_EQ(after.mtime, f->mtime);
        EXPECT_EQ(after.local_path, doc.string());
    } else {
        EXPECT_EQ(after, before);
    }
    EXPECT_EQ(notice_titles(), s.notices);
    EXPECT_EQ(lock_calls(), static_cast<std::size_t>(s.lock_calls));
    EXPECT_EQ(unlock_calls(), static_cast<std::size_t>(s.unlock_calls));
    EXPECT_EQ(upload_calls(), static_cast<std::size_t>(s.upload_calls));
    EXPECT_EQ(f->lock_attempts, s.lock_attempts_after < 0 ? s.lock_attempts : s.lock_attempts_after);
    if (s.client_failures_after >= 0) {
        EXPECT_EQ(f->pelnor_obj->failed_attempts(), s.client_failures_after);
    }
    if (s.lock_token_after) {
        EXPECT_EQ(f->lock_token, s.lock_token_after);
    }
    if (s.mtime_after) {
        EXPECT_EQ(f->mtime, *s.mtime_after);
    }
    EXPECT_EQ(fs::exists(doc), s.copy_kept);
    if (s.stray) {
        EXPECT_EQ(fs::exists(doc.parent_path() / STRAY), s.stray_kept);
    }
    EXPECT_EQ(rescued_names(), s.rescued);
    EXPECT_FALSE(fs::exists(doc.parent_path() / "__tv_upload_copy"));  // never left behind
    EXPECT_EQ(fs::exists(doc.parent_path()), s.folder_kept);
    if (s.log) {
        EXPECT_NE(logs.index_of_prefix(s.log), -1) << s.log;
    }
    if (s.rescued == std::vector<std::string>{"report.docx"}) {
        EXPECT_EQ(read_file(rescue_folder() / "report.docx"), "second draft");  // what the user typed
    }
    if (s.block_rescue) fs::remove(rescue_root());
    hold_open(false);
}

}  // namespace

TEST_F(PassPolicyTest, EveryTransitionOfTheStateMachine) {
    using C = Content;
    const char* D = dc::STATUS_DOWNLOADED;
    const char* L = dc::STATUS_LOCKED;
    const char* LU = dc::STATUS_LOCKED_AND_UPLOADED;
    const char* UU = dc::STATUS_UNLOCKED_AND_UPLOADED;
    const char* PD = dc::STATUS_PENDING_DELETE;
    const char* REQ = dc::FS_REFRESH_REQUIRED;
    const std::vector<fakes::Answer> token = {ok(R"({"lock_token": "LT-1"})")};

    const Step steps[] = {
        // ---- Upload
        {.name = "upload from locked", .from = L, .open = true, .content = C::changed, .lock_age = 100,
         .upload = {ok()}, .to = LU, .refresh_after = REQ, .row = Row::written, .notices = {SAVING, SAVED},
         .upload_calls = 1, .client_failures_after = 0, .mtime_after = SAVED_MTIME},
        {.name = "upload from locked+uploaded", .from = LU, .open = true, .content = C::changed, .lock_age = 100,
         .upload = {ok()}, .to = LU, .refresh_after = REQ, .row = Row::written, .notices = {SAVING, SAVED},
         .upload_calls = 1},
        {.name = "upload from downloaded, never opened", .from = D, .content = C::changed, .upload = {ok()},
         .to = UU, .refresh_after = REQ, .row = Row::written, .notices = {SAVING, SAVED}, .upload_calls = 1},
        {.name = "upload of a change after the unlock", .from = PD, .content = C::changed, .settled = 11,
         .upload = {ok()}, .to = UU, .refresh_after = REQ, .row = Row::written, .notices = {SAVING, SAVED},
         .upload_calls = 1},
        {.name = "upload answered 500", .from = L, .open = true, .content = C::changed, .lock_age = 100,
         .upload = {status(500)}, .to = L, .notices = {SAVING, FAILED}, .upload_calls = 1,
         .client_failures_after = 1, .mtime_after = DOWNLOADED_MTIME},
        {.name = "upload answered 403", .from = L, .open = true, .content = C::changed, .lock_age = 100,
         .upload = {status(403)}, .to = L, .notices = {SAVING}, .upload_calls = 1, .client_failures_after = 1},
        {.name = "new time, same content", .from = D, .content = C::same_content, .to = D,
         .mtime_after = SAVED_MTIME},
        // An empty file is never uploaded and changes nothing: the write that usually follows a
        // truncation is a change of its own.
        {.name = "new time, empty file", .from = D, .content = C::empty, .to = D, .mtime_after = DOWNLOADED_MTIME},
        // A document emptied on purpose holds nothing to keep: it goes after the usual delay.
        {.name = "clean-up of an emptied copy", .from = PD, .content = C::empty, .settled = 11, .to = PD,
         .discarded = true, .copy_kept = false, .folder_kept = false},
        // ---- Lock
        {.name = "initial lock", .from = D, .open = true, .lock = token, .to = L, .refresh_after = REQ,
         .row = Row::written, .lock_calls = 1, .lock_token_after = "LT-1"},
        {.name = "initial lock without a token", .from = D, .open = true, .lock = {ok(R"({})")}, .to = L,
         .row = Row::written, .lock_calls = 1, .lock_token_after = ""},
        {.name = "initial lock refused, user may still lock", .from = D, .open = true, .lock = {status(423)},
         .metadata = {ok(R"({"canUserLockFile": true})")}, .to = L, .row = Row::written, .lock_calls = 1,
         .lock_token_after = "DUMMY_TOKEN"},
        {.name = "refresh after more than 540 s", .from = UU, .open = true, .lock_age = 540.5, .lock = token,
         .to = LU, .refresh_after = REQ, .row = Row::written, .lock_calls = 1},
        {.name = "no refresh at 540 s", .from = L, .open = true, .lock_age = 540, .to = L},
        {.name = "relock at once after an upload without a lock", .from = UU, .open = true, .lock_age = 100,
         .lock = token, .to = LU, .refresh_after = REQ, .row = Row::written, .lock_calls = 1},
        {.name = "one open observation locks nothing", .from = D, .open_at_pass = true, .settled = 5, .to = D},
        {.name = "open for less than 1 s locks nothing", .from = D, .open = true, .settled = 0.5, .to = D},
        {.name = "refresh of a held lock", .from = L, .open = true, .lock_token = "LT-0", .lock_age = 541,
         .lock = token, .to = L, .refresh_after = REQ, .row = Row::written, .lock_calls = 1,
         .lock_token_after = "LT-1"},
        {.name = "lock again at once after the release", .from = PD, .open = true, .lock_age = 5, .lock = token,
         .to = L, .refresh_after = REQ, .row = Row::written, .lock_calls = 1},
        {.name = "third counted lock failure", .from = D, .open = true, .lock_attempts = 2, .lock = {status(500)},
         .to = L, .row = Row::written, .lock_calls = 1, .lock_attempts_after = 3, .client_failures_after = 0},
        {.name = "third counted lock failure after an upload", .from = UU, .open = true, .lock_attempts = 2,
         .lock = {status(409)}, .to = LU, .row = Row::written, .lock_calls = 1, .lock_attempts_after = 3},
        {.name = "lock fails otherwise", .from = D, .open = true, .refresh = REQ, .lock = {status(500)}, .to = D,
         .lock_calls = 1, .lock_attempts_after = 1, .client_failures_after = 0},
        {.name = "lock refused, metadata says no", .from = D, .open = true, .lock = {status(423)},
         .metadata = {ok(R"({"canUserLockFile": false})")}, .to = D, .lock_calls = 1, .lock_attempts_after = 1},
        {.name = "lock failure not counted while push_success is false", .from = D, .open = true,
         .lock_attempts = 2, .push_success = false, .client_failures = 2, .lock = {status(500)}, .to = D,
         .lock_calls = 1, .client_failures_after = 3},
        {.name = "lock transfer error: not counted, back-off grows", .from = D, .open = true,
         .lock = {dropped()}, .to = D, .lock_calls = 1, .lock_attempts_after = 0, .client_failures_after = 1},
        {.name = "no lock once the attempts are exhausted", .from = D, .open = true, .lock_attempts = 3, .to = D},
        // ---- Unlock
        {.name = "unlock succeeds", .from = L, .lock_token = "LT-1", .settled = 2, .unlock = {ok()}, .to = PD,
         .refresh_after = REQ, .row = Row::written, .unlock_calls = 1, .lock_token_after = ""},
        {.name = "unlock answered 404", .from = LU, .settled = 2, .unlock = {status(404)}, .to = PD, .refresh_after = REQ,
         .row = Row::written, .unlock_calls = 1},
        {.name = "unlock fails, third counted failure", .from = L, .lock_attempts = 2, .settled = 2, .unlock = {status(500)},
         .to = PD, .row = Row::written, .unlock_calls = 1, .lock_attempts_after = 3},
        {.name = "unlock fails, client retries exceeded", .from = LU, .client_failures = 10,
         .settled = 2, .unlock = {status(500)}, .to = PD, .row = Row::written, .unlock_calls = 1, .lock_attempts_after = 1,
         .client_failures_after = 0},
        {.name = "unlock fails otherwise", .from = L, .refresh = REQ, .settled = 2, .unlock = {status(500)}, .to = L,
         .row = Row::written, .unlock_calls = 1, .lock_attempts_after = 1},
        // A sub-folder is no file held open (Windows' folder-entry test once counted it so).
        {.name = "unlock with a sub-folder in the edit folder", .from = L, .lock_token = "LT-1", .settled = 2,
         .subfolder = true, .unlock = {ok()}, .to = PD, .refresh_after = REQ, .row = Row::written,
         .unlock_calls = 1, .lock_token_after = ""},
        {.name = "no unlock while open", .from = L, .open = true, .lock_age = 100, .to = L},
        {.name = "no unlock before 2 s closed", .from = L, .settled = 1.9, .to = L},
        {.name = "no unlock after a short close", .from = L, .open = true, .open_at_pass = false, .lock_age = 100,
         .settled = 5, .to = L},
        {.name = "no unlock after a short open", .from = L, .open_at_pass = true, .lock_age = 100, .settled = 5,
         .to = L},
        // ---- Clean-up
        {.name = "clean-up", .from = PD, .settled = 11, .to = PD, .discarded = true, .copy_kept = false,
         .folder_kept = false},
        {.name = "clean-up with a sub-folder in the edit folder", .from = PD, .settled = 11, .subfolder = true,
         .to = PD, .discarded = true, .copy_kept = false, .folder_kept = false},
        {.name = "no clean-up at 10 s", .from = PD, .settled = 10, .to = PD},
        {.name = "no clean-up while open: locked again", .from = PD, .open = true, .lock_age = 100, .settled = 11,
         .lock = token, .to = L, .refresh_after = REQ, .row = Row::written, .lock_calls = 1},
        {.name = "no clean-up right after a short open", .from = PD, .open_at_pass = true, .settled = 11, .to = PD},
        {.name = "clean-up waits for the page's poll", .from = PD, .refresh = REQ, .settled = 11, .to = PD,
         .refresh_after = REQ},
        {.name = "clean-up once the page polled", .from = PD, .refresh = REQ, .settled = 11, .page_polled = true,
         .to = PD, .discarded = true, .copy_kept = false, .folder_kept = false},
        {.name = "clean-up after 1800 s without a poll", .from = PD, .refresh = REQ, .settled = 1801, .to = PD,
         .discarded = true, .copy_kept = false, .folder_kept = false},
        {.name = "clean-up postponed, the copy changed", .from = PD, .content = C::changed, .settled = 11,
         .upload = {status(500)}, .to = PD, .notices = {SAVING, FAILED}, .upload_calls = 1,
         .log = "File modification detected during delete "},
        {.name = "clean-up rescues a stray file", .from = PD, .settled = 11, .stray = true, .to = PD,
         .discarded = true, .notices = {RESCUED_STRAY}, .copy_kept = false, .rescued = {STRAY}, .folder_kept = false},
        {.name = "clean-up incomplete, the rescue fails", .from = PD, .settled = 11, .stray = true,
         .block_rescue = true, .to = PD, .copy_kept = false, .stray_kept = true},
        // ---- Give up
        {.name = "give up at the tenth failure, changed copy rescued", .from = L, .open = true,
         .content = C::changed, .lock_token = "LT-1", .lock_age = 100, .push_success = false,
         .client_failures = 9, .upload = {status(500)}, .to = PD, .row = Row::written, .discarded = !HELD_FILES_STAY,
         .notices = {SAVING, FAILED, RESCUED_DOC}, .upload_calls = 1, .client_failures_after = 10,
         .lock_token_after = "", .copy_kept = HELD_FILES_STAY, .rescued = {"report.docx"},
         .folder_kept = HELD_FILES_STAY, .log = HELD_FILES_STAY ? GIVE_UP_KEPT : nullptr},
        {.name = "give up with an unchanged copy", .from = D, .push_success = false, .client_failures = 9,
         .to = PD, .row = Row::written, .discarded = true, .copy_kept = false, .folder_kept = false},
        {.name = "no give up at the ninth failure", .from = D, .push_success = false, .client_failures = 8,
         .to = D, .client_failures_after = 9},
        // The changes are nowhere else: the record and its row stay.
        {.name = "give up, rescue fails: the copy stays", .from = D, .content = C::changed, .push_success = false,
         .client_failures = 9, .block_rescue = true, .upload = {status(500)}, .to = PD, .row = Row::written,
         .notices = {SAVING, FAILED}, .upload_calls = 1, .log = GIVE_UP_KEPT},
        // ---- Missing copy
        {.name = "copy missing for more than 60 s", .from = L, .missing_for = 60.5, .stray = true, .to = L,
         .discarded = true, .notices = {RESCUED_STRAY}, .copy_kept = false, .rescued = {STRAY}, .folder_kept = false},
        {.name = "copy missing for 60 s", .from = L, .push_success = false, .client_failures = 3,
         .missing_for = 60, .to = L, .client_failures_after = 3, .copy_kept = false},
        // ---- Stray files while the edit goes on
        {.name = "stray file rescued on the 60th pass", .from = L, .open = true, .lock_age = 100, .stray = true,
         .proc_counter = 59, .to = L, .notices = {RESCUED_STRAY}, .stray_kept = HELD_FOLDER_HOLDS_EVERY_FILE,
         .rescued = {STRAY}},
        {.name = "no stray rescue on the 59th pass", .from = L, .open = true, .lock_age = 100, .stray = true,
         .proc_counter = 58, .to = L, .stray_kept = true},
    };
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        run(s, i++);
    }
}

// ---- Courses over several passes --------------------------------------------------------------

// An editor that keeps the document open: locked at first open, each save uploaded, the lock
// renewed after 540 s, released at close, and the copy deleted once settled and seen.
TEST_F(PassPolicyTest, EditorThatKeepsTheDocumentOpen) {
    auto f = make_record(dc::STATUS_DOWNLOADED, "first draft");
    set_mtime(copy_, DOWNLOADED_MTIME);
    f->mtime = DOWNLOADED_MTIME;
    serve_lock({ok(R"({"lock_token": "LT-1"})"), ok(R"({"lock_token": "LT-2"})")});
    serve_unlock({ok()});
    serve_upload({ok()});

    EXPECT_FALSE(pass(*f));  // never opened: nothing happens
    EXPECT_EQ(f->status(), dc::STATUS_DOWNLOADED);
    EXPECT_TRUE(server_.requests().empty());

    hold_open(true);
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(f->status(), dc::STATUS_DOWNLOADED);  // seen open once: not yet held
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED);
    EXPECT_EQ(f->lock_token, "LT-1");
    EXPECT_TRUE(f->get_and_clear_fs_refresh());  // the page is told after the first lock

    ASSERT_TRUE(holder_->save("second draft"));  // the editor saves through its own handle
    set_mtime(copy_, SAVED_MTIME);
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED_AND_UPLOADED);
    ASSERT_EQ(upload_calls(), 1u);
    EXPECT_EQ(server_.requests_to(UPLOAD_URL).back().body, "second draft");
    EXPECT_EQ(notice_titles(), (std::vector<std::string>{SAVING, SAVED}));

    clock_->advance(538.5);  // 540 s after the lock (the save's second look took 0.5 s): no renewal yet
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(lock_calls(), 1u);
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(lock_calls(), 2u);
    EXPECT_NE(requests_with(LOCK_URL, "\"lock_token\": \"LT-1\"").size(), 0u);  // renewal sends the token
    EXPECT_EQ(f->lock_token, "LT-2");
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED_AND_UPLOADED);

    hold_open(false);
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED_AND_UPLOADED);  // closed for 1 s: not yet let go
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(f->status(), dc::STATUS_PENDING_DELETE);
    EXPECT_EQ(unlock_calls(), 1u);
    EXPECT_NE(requests_with(LOCK_URL, "\"action\": \"unlock\", \"lock_timeout\": 660, \"lock_token\": \"LT-2\"").size(),
              0u);
    EXPECT_EQ(row_of(FS_PATH, uid_).status, dc::STATUS_PENDING_DELETE);

    clock_->advance(11);
    EXPECT_FALSE(pass(*f));  // the page has not seen the unlock yet
    EXPECT_TRUE(fs::exists(copy_));
    EXPECT_TRUE(f->get_and_clear_fs_refresh());
    clock_->advance(1);
    EXPECT_TRUE(pass(*f));
    EXPECT_FALSE(fs::exists(copy_.parent_path()));
    EXPECT_EQ(unlock_calls(), 1u);
    EXPECT_EQ(upload_calls(), 1u);
}

// An editor that rewrites the document in place opens it for a moment at each save: a pass
// that lands in the write sees it open once. That starts no lock, so no unlock, no
// "pending_delete" and no clean-up follow; the save itself is uploaded.
TEST_F(PassPolicyTest, AMomentaryOpenStartsNoSession) {
    auto f = make_record(dc::STATUS_DOWNLOADED, "first draft");
    set_mtime(copy_, DOWNLOADED_MTIME);
    f->mtime = DOWNLOADED_MTIME;
    serve_upload({ok()});
    for (int second = 0; second < 30; ++second) {
        const bool writing = second == 3 || second == 12;
        if (writing) {
            write_file(copy_, "draft " + std::to_string(second));
            set_mtime(copy_, SAVED_MTIME + second);
        }
        hold_open(writing);
        EXPECT_FALSE(pass(*f)) << second;
        if (writing) f->get_and_clear_fs_refresh();  // the page polls
        clock_->advance(1);
    }
    EXPECT_EQ(lock_calls(), 0u);
    EXPECT_EQ(unlock_calls(), 0u);
    EXPECT_EQ(upload_calls(), 2u);
    EXPECT_EQ(f->status(), dc::STATUS_UNLOCKED_AND_UPLOADED);
    EXPECT_EQ(read_file(copy_), "draft 12");  // never deleted
}

// An editor that saves by renaming a new file over the document closes it for a moment: a pass
// in that gap keeps the lock. Closed at two passes 2 s apart, the lock is released; held
// again afterwards, it is taken again at once, not 540 s after the first lock.
TEST_F(PassPolicyTest, AMomentaryCloseKeepsTheLockAndAReopenRelocksAtOnce) {
    auto f = make_record(dc::STATUS_DOWNLOADED);
    serve_lock({ok(R"({"lock_token": "LT-1"})"), ok(R"({"lock_token": "LT-2"})")});
    serve_unlock({ok()});
    settle(*f, true);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED);
    for (const bool open : {false, true, false, true, true}) {  // closed at single passes
        clock_->advance(1);
        hold_open(open);
        EXPECT_FALSE(pass(*f));
    }
    EXPECT_EQ(unlock_calls(), 0u);
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED);

    settle(*f, false);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(unlock_calls(), 1u);
    EXPECT_EQ(f->status(), dc::STATUS_PENDING_DELETE);

    settle(*f, true);  // opened again, 10 s after the first lock
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(lock_calls(), 2u);
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED);
    EXPECT_EQ(f->lock_token, "LT-2");
    EXPECT_TRUE(fs::exists(copy_));
}

// A copy saved under another name and still edited: rescued as a copy at once and again at
// each change while its application holds it, the edit folder kept however long; once closed,
// a file equal to its last copy goes with the folder and a changed one is moved, with a new
// numbered name each time, never overwriting a rescued file.
TEST_F(PassPolicyTest, ASaveAsCopyStillHeldIsCopiedAtEachChangeAndTheFolderKept) {
    struct Course {
        const char* name;
        bool change_before_close;
        std::vector<std::string> rescued;
    };
    const Course courses[] = {
        {"closed unchanged", false, {"report v2.docx", "report v2_1.docx"}},
        {"changed, then closed", true, {"report v2.docx", "report v2_1.docx", "report v2_1_2.docx"}},
    };
    int n = 0;
    for (const auto& c : courses) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_.path() / "Desktop");
        db::delete_file(FS_PATH, uid_);
        auto f = make_record(dc::STATUS_LOCKED, "first draft", "Sa" + std::to_string(n++));
        f->_proc_counter = 59;
        const fs::path other = copy_.parent_path() / "report v2.docx";
        write_file(other, "saved as v2");
        std::optional<test_support::HeldOpen> held;
        held.emplace(other);
        ASSERT_TRUE(held->is_open());
        util::reset_platform_for_tests();
        settle(*f, false);  // the document itself is closed
        serve_unlock({ok()});

        EXPECT_FALSE(pass(*f));  // the 60th pass: copied, not moved
        EXPECT_EQ(rescued_names(), std::vector<std::string>{"report v2.docx"});
        // On Windows the document counts as held with its folder: still locked.
        EXPECT_EQ(f->status(), HELD_FOLDER_HOLDS_EVERY_FILE ? dc::STATUS_LOCKED : dc::STATUS_PENDING_DELETE);
        f->get_and_clear_fs_refresh();
        ASSERT_TRUE(held->save("v2, more"));
        for (int i = 0; i < 15; ++i) {  // settled and seen: the clean-up is due but waits
            clock_->advance(1);
            EXPECT_FALSE(pass(*f));
        }
        EXPECT_EQ(rescued_names(), (std::vector<std::string>{"report v2.docx", "report v2_1.docx"}));
        EXPECT_EQ(read_file(rescue_folder() / "report v2_1.docx"), "v2, more");
        EXPECT_TRUE(fs::exists(copy_));
        EXPECT_TRUE(fs::exists(other));

        if (c.change_before_close) {
            ASSERT_TRUE(held->save("v2, last words"));
        }
        held.reset();
        util::reset_platform_for_tests();
        if (HELD_FOLDER_HOLDS_EVERY_FILE) {
            // Let go with its folder: unlocked now, cleaned up once settled and seen.
            settle(*f, false);
            EXPECT_FALSE(pass(*f));
            EXPECT_EQ(f->status(), dc::STATUS_PENDING_DELETE);
            clock_->advance(11);
            f->get_and_clear_fs_refresh();
        }
        clock_->advance(1);
        EXPECT_TRUE(pass(*f));
        EXPECT_FALSE(fs::exists(copy_.parent_path()));
        EXPECT_EQ(rescued_names(), c.rescued);
        if (c.change_before_close) {
            EXPECT_EQ(read_file(rescue_folder() / "report v2_1_2.docx"), "v2, last words");
        }
        EXPECT_EQ(read_file(rescue_folder() / "report v2.docx"), "saved as v2");  // never overwritten
    }
}

// Giving up never drops an edit whose changes are nowhere else. While the rescue folder cannot
// be made, the record and its row stay and each pass that gives up tries again. A document that
// its program holds open is moved where the system lets it (POSIX); on Windows, which refuses,
// a copy of each new state is rescued while the program holds it, and the document goes
// (equal to its last copy) once let go.
TEST_F(PassPolicyTest, GivingUpKeepsAnEditWhoseChangesAreNotRescuedYet) {
    auto f = make_record(dc::STATUS_LOCKED, "first draft");
    set_mtime(copy_, DOWNLOADED_MTIME);
    f->mtime = DOWNLOADED_MTIME;
    serve_upload({status(500)});
    f->push_success = false;
    for (int i = 0; i < 9; ++i) f->increase_timeout();
    write_file(copy_, "typed, never uploaded");
    set_mtime(copy_, SAVED_MTIME);
    fs::create_directories(rescue_root().parent_path());
    write_file(rescue_root(), "not a folder");
    f->update_local_file_status();
    clock_->advance(1);

    EXPECT_FALSE(pass(*f));
    const db::FileRow row = row_of(FS_PATH, uid_);
    EXPECT_EQ(row.status, dc::STATUS_PENDING_DELETE);
    EXPECT_EQ(row.lock_token, "");
    EXPECT_EQ(read_file(copy_), "typed, never uploaded");
    EXPECT_NE(logs.index_of_prefix(GIVE_UP_KEPT), -1);
    EXPECT_EQ(notice_titles(), (std::vector<std::string>{SAVING, FAILED}));
    fs::remove(rescue_root());

    hold_open(true);  // an editor keeps the document open from now on
    clock_->advance(1);
    EXPECT_EQ(pass(*f), !HELD_FILES_STAY);
    EXPECT_EQ(read_file(rescue_folder() / "report.docx"), "typed, never uploaded");
    EXPECT_EQ(notice_titles(), (std::vector<std::string>{SAVING, FAILED, RESCUED_DOC}));
    if (!HELD_FILES_STAY) {
        EXPECT_FALSE(fs::exists(copy_.parent_path()));
        return;
    }
    EXPECT_EQ(read_file(copy_), "typed, never uploaded");
    EXPECT_EQ(row_of(FS_PATH, uid_).local_path, copy_.string());

    clock_->advance(1);
    EXPECT_FALSE(pass(*f));  // nothing new: no second copy
    EXPECT_EQ(rescued_names(), std::vector<std::string>{"report.docx"});
    EXPECT_EQ(notice_titles(), (std::vector<std::string>{SAVING, FAILED}));

    ASSERT_TRUE(holder_->save("typed some more"));
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(rescued_names(), (std::vector<std::string>{"report.docx", "report_1.docx"}));
    EXPECT_EQ(read_file(rescue_folder() / "report_1.docx"), "typed some more");

    hold_open(false);
    clock_->advance(1);
    EXPECT_TRUE(pass(*f));
    EXPECT_FALSE(fs::exists(copy_.parent_path()));
    EXPECT_EQ(rescued_names(), (std::vector<std::string>{"report.docx", "report_1.docx"}));
    EXPECT_EQ(read_file(rescue_folder() / "report.docx"), "typed, never uploaded");  // never overwritten
}

#if defined(__linux__)
// The stray-file look that falls due skips a folder whose event count has not moved since the
// last look. A folder the tracker follows anew shows count 1, which no look has seen yet: looked
// at, whether the record looked before while the folder was not followed or not at all.
TEST_F(PassPolicyTest, StrayLookOfANewlyFollowedFolderIsNotSkipped) {
    int n = 0;
    for (const bool looked_unfollowed : {false, true}) {
        SCOPED_TRACE(looked_unfollowed ? "after a look of the folder not followed" : "first look");
        fs::remove_all(home_.path() / "Desktop");
        db::delete_file(FS_PATH, uid_);
        util::reset_platform_for_tests();
        auto f = make_record(dc::STATUS_DOWNLOADED, "first draft", "St" + std::to_string(n++));
        const fs::path dir = copy_.parent_path();
        f->_proc_counter = 0;  // the look is due
        if (looked_unfollowed) {
            ASSERT_FALSE(util::platform_obj().folder_changes(dir));
            f->preserve_unexpected_fiels_policy();
        }
        write_file(dir / "saved as.docx", "another name");
        util::platform_obj().watch_folders({dir});
        ASSERT_EQ(util::platform_obj().folder_changes(dir), std::optional<std::uint64_t>(1));
        f->preserve_unexpected_fiels_policy();
        EXPECT_EQ(rescued_names(), std::vector<std::string>{"saved as.docx"});
    }
    util::reset_platform_for_tests();
}
#endif

// Three lock calls answered with a failure: the third makes the record "locked"; no fourth
// call follows; at close one unlock call, after which the status is "pending_delete" whatever
// its answer.
TEST_F(PassPolicyTest, ThreeFailedLocksThenOneUnlock) {
    auto f = make_record(dc::STATUS_DOWNLOADED);
    serve_lock({status(500)});
    serve_unlock({status(500)});
    settle(*f, true);
    for (int i = 1; i <= 3; ++i) {
        clock_->advance(1);
        EXPECT_FALSE(pass(*f));
        EXPECT_EQ(f->lock_attempts, i);
        EXPECT_EQ(f->status(), i < 3 ? dc::STATUS_DOWNLOADED : dc::STATUS_LOCKED);
    }
    EXPECT_TRUE(logs.has("Disabling lock/unlock policies after 3 failed attempts"));
    EXPECT_EQ(row_of(FS_PATH, uid_).status, dc::STATUS_LOCKED);
    for (int i = 0; i < 3; ++i) {
        clock_->advance(600);
        EXPECT_FALSE(pass(*f));
    }
    EXPECT_EQ(lock_calls(), 3u);
    EXPECT_EQ(f->pelnor_obj->failed_attempts(), 0);  // answers, not errors: no back-off

    settle(*f, false);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(unlock_calls(), 1u);
    EXPECT_EQ(f->status(), dc::STATUS_PENDING_DELETE);
    clock_->advance(11);
    EXPECT_TRUE(pass(*f));
    EXPECT_EQ(unlock_calls(), 1u);
}

// Lock calls that end in errors count no attempt; the back-off wait grows at every pass until
// the record is given up at the tenth, with no unlock call.
TEST_F(PassPolicyTest, LockErrorsGrowTheBackOffUntilGivingUp) {
    auto f = make_record(dc::STATUS_DOWNLOADED);
    serve_lock({dropped()});
    settle(*f, true);
    std::vector<std::int64_t> waits;
    bool discarded = false;
    int passes = 0;
    while (!discarded && passes < 20) {
        // The loop leaves the user's records alone while the wait runs.
        while (f->waiting_time()) clock_->advance(1);
        discarded = pass(*f);
        ++passes;
        waits.push_back(f->pelnor_obj->retry_wait());
        EXPECT_EQ(f->lock_attempts, 0);
    }
    EXPECT_TRUE(discarded);
    EXPECT_EQ(passes, 10);
    EXPECT_EQ(waits[0], 8);
    EXPECT_EQ(waits[1], 16);
    EXPECT_EQ(waits[2], 32);
    EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end()));
    EXPECT_EQ(waits.back(), 1800);  // capped by "retry_connection_interval"
    EXPECT_TRUE(logs.has("Max retries reached, giving up for file : /Shared/report.docx"));
    EXPECT_EQ(lock_calls(), 10u);
    EXPECT_EQ(unlock_calls(), 0u);
    const auto row = row_of(FS_PATH, uid_);
    EXPECT_EQ(row.status, dc::STATUS_PENDING_DELETE);
    // Unchanged since the download: deleted, where the system lets a held file go (Windows
    // keeps it while held; the server has its content, and the sweep of unowned edit folders
    // removes it once let go).
    EXPECT_EQ(fs::exists(copy_), HELD_FILES_STAY);
}

// ---- Failures that end a pass ------------------------------------------------------------------

// A lock answer 200 whose body is not JSON is not foreseen: the pass ends with the error (which
// the loop logs with the record), nothing of the record, its row or the copy changes, and no
// back-off step runs. The next pass tries again.
TEST_F(PassPolicyTest, UnreadableLockAnswerEndsThePass) {
    auto f = make_record(dc::STATUS_DOWNLOADED, "keep me");
    serve_lock({ok("<html>maintenance</html>"), ok(R"({"lock_token": "LT-1"})")});
    settle(*f, true);
    const auto before = row_of(FS_PATH, uid_);
    f->update_local_file_status();
    try {
        f->process_file();
        ADD_FAILURE() << "the pass went on";
    } catch (const DiscardFileException&) {
        ADD_FAILURE() << "discarded";
    } catch (const http_client::ConnectionError&) {
        ADD_FAILURE() << "taken for a connection error";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(f->status(), dc::STATUS_DOWNLOADED);
    EXPECT_EQ(row_of(FS_PATH, uid_), before);
    EXPECT_EQ(read_file(copy_), "keep me");
    EXPECT_EQ(f->pelnor_obj->failed_attempts(), 0);
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(f->status(), dc::STATUS_LOCKED);
}

// A metadata answer without "canUserLockFile" is a failed call: push_success false, so the
// back-off counts it instead of the lock attempts.
TEST_F(PassPolicyTest, MetadataWithoutTheMemberIsAFailedCall) {
    auto f = make_record(dc::STATUS_DOWNLOADED);
    serve_lock({status(423)});
    serve_metadata({ok(R"({"name": "report.docx"})")});
    settle(*f, true);
    EXPECT_FALSE(pass(*f));
    EXPECT_FALSE(f->push_success);
    EXPECT_EQ(f->lock_attempts, 0);
    EXPECT_EQ(f->pelnor_obj->failed_attempts(), 1);
    const auto rec = record_with_prefix("File metadata failed for: /Shared/report.docx, ");
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->exception.empty());
}

// A connection error ends the pass where it happened: the upload copy is removed, nothing of
// the record changes, no back-off step runs.
TEST_F(PassPolicyTest, ConnectionErrorEndsThePassWithoutBackOff) {
    auto f = make_record(dc::STATUS_DOWNLOADED, "draft");
    write_file(copy_, "changed while offline");
    set_mtime(copy_, SAVED_MTIME);
    fakes::Answer away = status(302);
    away.redirect_to = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/";
    serve_upload({away});
    f->push_success = false;
    observe_settled(*f);
    EXPECT_THROW(f->process_file(), http_client::ConnectionError);
    EXPECT_FALSE(fs::exists(copy_.parent_path() / "__tv_upload_copy"));
    EXPECT_TRUE(f->is_modified());  // the next online pass uploads it
    EXPECT_EQ(f->status(), dc::STATUS_DOWNLOADED);
    EXPECT_EQ(f->pelnor_obj->failed_attempts(), 0);
    EXPECT_EQ(read_file(copy_), "changed while offline");
}

// The upload copy cannot be made: the error ends the pass and the record stays as it was.
TEST_F(PassPolicyTest, UploadCopyFailureEndsThePass) {
    auto f = make_record(dc::STATUS_DOWNLOADED, "draft");
    write_file(copy_, "new text");
    set_mtime(copy_, SAVED_MTIME);
    fs::create_directories(copy_.parent_path() / "__tv_upload_copy" / "in-the-way");
    observe_settled(*f);
    EXPECT_ANY_THROW(f->process_file());
    EXPECT_TRUE(f->is_modified());
    EXPECT_EQ(upload_calls(), 0u);
    EXPECT_EQ(read_file(copy_), "new text");
}

// The database refuses writes: a pass that must commit fails for that record and never deletes
// the local copy, also when giving up.
TEST_F(PassPolicyTest, FailedDatabaseWriteNeverDeletesTheCopy) {
    auto f = make_record(dc::STATUS_DOWNLOADED, "typed text");
    serve_lock({ok(R"({"lock_token": "LT-1"})")});
    db::get_conn().execute(
        "CREATE TRIGGER refuse_writes BEFORE UPDATE ON fsfile BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");

    settle(*f, true);
    f->update_local_file_status();
    EXPECT_ANY_THROW(f->process_file());  // the lock's commit
    EXPECT_EQ(row_of(FS_PATH, uid_).status, dc::STATUS_DOWNLOADED);

    // Giving up: the commit fails before anything is deleted.
    hold_open(false);
    f->push_success = false;
    for (int i = 0; i < 9; ++i) f->increase_timeout();
    f->set_status(dc::STATUS_DOWNLOADED);
    clock_->advance(1);
    f->update_local_file_status();
    try {
        f->process_file();
        ADD_FAILURE() << "the pass went on";
    } catch (const DiscardFileException&) {
        ADD_FAILURE() << "discarded although the row could not be written";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(read_file(copy_), "typed text");
}

// ---- Retiring an edit that a newer edit of the same server file replaced ------------------------

TEST_F(PassPolicyTest, RetiredEditsAreHandedOutOnceAndTheirCopiesHandled) {
    monitor::TilvoFileStore store;
    const fs::path unchanged = make_copy("Re0001", "report.docx", "old edit");
    set_mtime(unchanged, DOWNLOADED_MTIME);
    store.add_file(unchanged.string(), FS_PATH, uid_);
    ASSERT_EQ(store.get_tilvo_files().size(), 1u);
    const auto earlier = store.get_tilvo_files().begin()->second;

    // The edit handler registers a fresh download of the same server file.
    const fs::path fresh = make_copy("Re0002", "report.docx", "new download");
    EXPECT_EQ(store.delete_file(fresh.string(), FS_PATH, uid_), unchanged.string());
    EXPECT_TRUE(earlier->retired);
    const auto fresh_token = store.add_file(fresh.string(), FS_PATH, uid_);

    // The earlier record's pass of this tick no longer writes the pair's row.
    earlier->set_status(dc::STATUS_PENDING_DELETE);
    earlier->commit_state();
    EXPECT_EQ(row_of(FS_PATH, uid_).local_path, fresh.string());
    EXPECT_EQ(row_of(FS_PATH, uid_).status, dc::STATUS_DOWNLOADED);
    // Nor does its discard by the loop delete the newer edit's row.
    EXPECT_FALSE(store.delete_file(unchanged.string(), FS_PATH, uid_));
    EXPECT_EQ(row_of(FS_PATH, uid_).local_file_token, fresh_token);

    EXPECT_TRUE(store.take_retired().empty());  // nothing before the drain
    const auto& watched = store.get_tilvo_files();
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched.begin()->first, fresh.string());
    const auto retired = store.take_retired();
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0], earlier);
    EXPECT_TRUE(store.take_retired().empty());  // handed out once

    // Unchanged since its download: copy and folder are deleted; the newer edit is untouched.
    EXPECT_TRUE(monitor::retire_record(*retired[0]));
    EXPECT_FALSE(fs::exists(unchanged.parent_path()));
    EXPECT_EQ(read_file(fresh), "new download");
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(row_of(FS_PATH, uid_).local_path, fresh.string());
}

TEST_F(PassPolicyTest, RetiredEditWithUnsavedChangesIsRescued) {
    monitor::TilvoFileStore store;
    const fs::path changed = make_copy("Re0003", "report.docx", "downloaded");
    set_mtime(changed, DOWNLOADED_MTIME);
    store.add_file(changed.string(), FS_PATH, uid_);
    // Replaced before the monitor ever drained it in.
    const fs::path fresh = make_copy("Re0004", "report.docx", "new download");
    store.delete_file(fresh.string(), FS_PATH, uid_);
    store.add_file(fresh.string(), FS_PATH, uid_);
    write_file(changed, "typed but never uploaded");
    set_mtime(changed, SAVED_MTIME);

    const auto& watched = store.get_tilvo_files();
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched.begin()->first, fresh.string());
    auto retired = store.take_retired();
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0]->local_path, changed.string());

    // The rescue folder cannot be made at first: the copy stays where it is.
    fs::create_directories(rescue_root().parent_path());
    write_file(rescue_root(), "not a folder");
    EXPECT_FALSE(monitor::retire_record(*retired[0]));
    EXPECT_EQ(read_file(changed), "typed but never uploaded");
    fs::remove(rescue_root());

    EXPECT_TRUE(monitor::retire_record(*retired[0]));
    EXPECT_EQ(read_file(rescue_folder() / "report.docx"), "typed but never uploaded");
    EXPECT_EQ(notice_titles(), std::vector<std::string>{RESCUED_DOC});
    EXPECT_FALSE(fs::exists(changed.parent_path()));
    EXPECT_EQ(row_of(FS_PATH, uid_).local_path, fresh.string());
}

// Times are whole seconds: a second save within the second of the last upload keeps the time.
// Before the copy is deleted its content is compared with the last upload's, and the change is
// uploaded instead of lost.
TEST_F(PassPolicyTest, ASaveWithinTheSecondOfTheLastUploadIsUploadedNotDeleted) {
    auto f = make_record(dc::STATUS_DOWNLOADED, "first draft");
    set_mtime(copy_, DOWNLOADED_MTIME);
    f->mtime = DOWNLOADED_MTIME;
    serve_lock({ok(R"({"lock_token": "LT-1"})")});
    serve_unlock({ok()});
    serve_upload({ok()});

    settle(*f, true);
    EXPECT_FALSE(pass(*f));
    ASSERT_TRUE(holder_->save("second draft"));
    set_mtime(copy_, SAVED_MTIME);
    clock_->advance(1);
    EXPECT_FALSE(pass(*f));
    ASSERT_EQ(upload_calls(), 1u);
    EXPECT_EQ(server_.requests_to(UPLOAD_URL).back().body, "second draft");

    // Same length, same whole second: only the stamp's change time tells it from the upload.
    ASSERT_TRUE(holder_->save("third draft!"));
    set_mtime(copy_, SAVED_MTIME);
    settle(*f, false);
    EXPECT_FALSE(pass(*f));
    EXPECT_EQ(upload_calls(), 2u);
    EXPECT_EQ(server_.requests_to(UPLOAD_URL).back().body, "third draft!");
    EXPECT_EQ(row_of(FS_PATH, uid_).mtime, SAVED_MTIME);
    EXPECT_EQ(row_of(FS_PATH, uid_).checksum, util::get_checksum(copy_));
    EXPECT_EQ(f->status(), dc::STATUS_PENDING_DELETE);
    EXPECT_FALSE(logs.has("File modification detected during delete " + copy_.string() + " - postponing operation"));
    clock_->advance(11);
    f->get_and_clear_fs_refresh();
    clock_->advance(1);
    EXPECT_TRUE(pass(*f));  // uploaded, so the copy may go
    EXPECT_EQ(upload_calls(), 2u);
}
