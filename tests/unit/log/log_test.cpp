#include "log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "const/client_const.h"
#include "const/log_const.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace tilvo;
using tilvo::client_const::CTX_MONITOR;

namespace {

using test_support::read_file;

// dir_ does not exist yet: init() makes it.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { log::reset_for_tests(); }
    std::string error_log() { return read_file(dir_ / "error.log"); }
    test_support::TempDir tmp_;
    fs::path dir_ = tmp_ / "logs";
};

struct Recorder : log::Sink {
    std::vector<log::Record> records;
    void emit(const log::Record& r) override { records.push_back(r); }
};

}  // namespace

TEST(SafeFormat, Cases) {
    struct Case {
        std::string msg;
        log::FormatArgs args;
        std::string want;  // a trailing "*" means: starts with the text before it
    };
    const Case cases[] = {
        {"plain", {}, "plain"},
        {"{0} and {1}", {{"a", "b"}, {}}, "a and b"},
        {"{} then {}", {{"x", "y"}, {}}, "x then y"},
        {"{0}", {{"first", "second"}, {}}, "first"},
        {"state {state}", {{}, {{"state", "enabled"}}}, "state enabled"},
        {"{{literal}} {0}", {{"v"}, {}}, "{literal} v"},
        {"{0} {1}", {{"one"}, {}}, "{0} {1}: unable to format: *"},
        {"{'a': 1}", {}, "{'a': 1}: unable to format: *"},
        {"{} {0}", {{"a", "b"}, {}}, "{} {0}: unable to format: *"},
        {"lone { brace", {}, "lone { brace: unable to format: *"},
        {"lone } brace", {}, "lone } brace: unable to format: *"},
        {"{missing}", {}, "{missing}: unable to format: *"},
        // With named arguments, a field one past the last argument is refused, not read.
        {"x {1}", {{}, {{"a", "v"}}}, "x {1}: unable to format: argument not found"},
        {"{0} {1} {3} {ex}", {{"a", "b"}, {{"ex", "e"}}}, "{0} {1} {3} {ex}: unable to format: argument not found"},
        {"{} {} {a}", {{}, {{"a", "v"}}}, "{} {} {a}: unable to format: argument not found"},
        {"{:{1}} {a}", {{}, {{"a", "v"}}}, "{:{1}} {a}: unable to format: argument not found"},
        {"{0} {1}: {ex}", {{"a", "b"}, {{"ex", "e"}}}, "a b: e"},
        {"{{2}} {a} {}", {{}, {{"a", "v"}}}, "{2} v v"},
    };
    for (const auto& c : cases) {
        std::string got = log::safe_format(c.msg, c.args);
        if (!c.want.empty() && c.want.back() == '*') {
            std::string prefix = c.want.substr(0, c.want.size() - 1);
            EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.msg;
            EXPECT_GT(got.size(), prefix.size()) << "a description follows: " << c.msg;
        } else {
            EXPECT_EQ(got, c.want) << c.msg;
        }
    }
}

TEST(Pct, FillsPercentPlaceholdersInOrder) {
    EXPECT_EQ(log::pct("user: %s and filestore: %r", {"bob", "it's"}), "user: bob and filestore: 'it\\'s'");
    EXPECT_EQ(log::pct("100%% of %s", {"x"}), "100% of x");
    EXPECT_EQ(log::repr("a\\b"), "'a\\\\b'");
}

TEST_F(LogTest, RecordsBeforeInitAreWrittenAtInitInOrder) {
    log::info("early one", CTX_MONITOR);
    log::warn("early {0}", client_const::CTX_DB, "two");
    log::init(dir_);
    log::error("after init", CTX_MONITOR);
    std::istringstream lines(error_log());
    std::string l1, l2, l3, rest;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, rest);
    EXPECT_EQ(l1.substr(0, 6), "INFO  ");
    EXPECT_EQ(l1.substr(l1.find(']') + 1), " MONITOR early one");
    EXPECT_EQ(l2.substr(0, 8), "WARNING ");
    EXPECT_EQ(l2.substr(l2.find(']') + 1), " DB early two");
    EXPECT_EQ(l3.substr(l3.find(']') + 1), " MONITOR after init");
    EXPECT_TRUE(rest.empty() && lines.eof()) << error_log();
}

TEST_F(LogTest, RecordsBeforeInitAreBounded) {
    const int bound = static_cast<int>(log_const::START_BUFFER_MAX_RECORDS);
    for (int i = 0; i < bound + 50; ++i) log::info("early {0}", CTX_MONITOR, i);
    log::init(dir_);
    std::istringstream in(error_log());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(']') + 1));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(bound) + 1) << error_log();
    EXPECT_EQ(lines.front(), " MONITOR early 0");
    EXPECT_EQ(lines[bound - 1], " MONITOR early " + std::to_string(bound - 1));
    EXPECT_EQ(lines.back(), " MAIN 50 log records made before the log files were opened were dropped");
    EXPECT_EQ(error_log().find("early " + std::to_string(bound) + "\n"), std::string::npos);
    // Held records are written once: a later init does not repeat them.
    log::reset_for_tests();
    fs::remove(dir_ / "error.log");
    log::init(dir_);
    EXPECT_EQ(error_log(), "");
}

TEST_F(LogTest, ErrorLineLayout) {
    log::init(dir_);
    log::info("Network state changed to: {state}", CTX_MONITOR, log::arg("state", "enabled"));
    log::warn("File {0} already in monitor loop", "monitor ", "/tmp/a.txt");
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        log::exception("failed {0}", client_const::CTX_PROC, 7);
    }
    std::istringstream lines(error_log());
    std::string l1, l2, l3, l4;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, l4);
    // "INFO " padded to five, one blank, then "[dd/Mon/yyyy:hh:mm:ss] ", the tag, the message.
    ASSERT_EQ(l1.substr(0, 7), "INFO  [");
    EXPECT_EQ(l1.substr(l1.find(']') + 1), " MONITOR Network state changed to: enabled");
    EXPECT_EQ(l1.find(']'), std::string("INFO  [24/Dec/2026:01:47:43").size());
    EXPECT_EQ(l2.substr(0, 9), "WARNING [");
    EXPECT_EQ(l2.substr(l2.find(']') + 1), " MONITOR File /tmp/a.txt already in monitor loop");
    EXPECT_EQ(l3.substr(0, 6), "ERROR ");
    EXPECT_EQ(l3.substr(l3.find(']') + 1), " PROC failed 7");
    EXPECT_NE(l4.find("runtime_error: boom"), std::string::npos);
}

TEST_F(LogTest, StandardErrorBecomesMainWarnings) {
    log::init(dir_);
    std::cerr << "stray text";
    std::clog << "more";
    log::general(log::Level::warning, "general warning");
    log::general(log::Level::info, "general info");
    std::string text = error_log();
    EXPECT_NE(text.find("] MAIN stray text\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] MAIN more\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 8), "WARNING ");
    EXPECT_NE(text.find("] MAIN general warning\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("general info"), std::string::npos);
}

TEST_F(LogTest, SinksReceiveRecordsInAttachOrderAfterTheFile) {
    log::init(dir_);
    auto rec = std::make_shared<Recorder>();
    log::add_error_sink(rec);
    log::error("an error", CTX_MONITOR);
    ASSERT_EQ(rec->records.size(), 1u);
    EXPECT_EQ(rec->records[0].tag, "MONITOR ");
    EXPECT_EQ(rec->records[0].level, log::Level::error);
    EXPECT_NE(error_log().find("an error"), std::string::npos);
}

TEST_F(LogTest, RotationAtFiveMebibytes) {
    fs::create_directories(dir_);
    const fs::path f = dir_ / "error.log";
    for (int n = 1; n <= 5; ++n) std::ofstream(f.string() + "." + std::to_string(n)) << "backup" << n;
    {
        log::RotatingFile file(f);
        std::string chunk(1024 * 1024, 'x');
        for (int i = 0; i < 4; ++i) file.write(chunk);
        std::string rest(1024 * 1024 - 11, 'y');
        file.write(rest);  // 5 MiB - 11 bytes: still below the limit
        EXPECT_EQ(fs::file_size(f), 5u * 1024 * 1024 - 11);
        EXPECT_EQ(read_file(f.string() + ".1"), "backup1");
        file.write("0123456789\n");  // would reach exactly 5 MiB: rotate first
    }
    EXPECT_EQ(read_file(f), "0123456789\n");
    EXPECT_EQ(fs::file_size(f.string() + ".1"), 5u * 1024 * 1024 - 11);
    EXPECT_EQ(read_file(f.string() + ".2"), "backup1");
    EXPECT_EQ(read_file(f.string() + ".5"), "backup4");
    EXPECT_FALSE(fs::exists(f.string() + ".6"));
}

TEST(MaskAccessToken, EverySpellingOfTheName) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"/tilvo/oauth?access_token=s3cr3t&device_id=d-1&redirect_url=/x",
         "/tilvo/oauth?access_token=********&device_id=d-1&redirect_url=/x"},
        {"/tilvo/oauth?access%5Ftoken=s3cr3t&device_id=d", "/tilvo/oauth?access%5Ftoken=********&device_id=d"},
        {"/tilvo/oauth?access%5ftoken=s3cr3t", "/tilvo/oauth?access%5ftoken=********"},
        {"/tilvo/oauth?%61ccess_token=s3cr3t", "/tilvo/oauth?%61ccess_token=********"},
        {"/o?%61%63%63%65%73%73%5F%74%6F%6B%65%6E=s3cr3t", "/o?%61%63%63%65%73%73%5F%74%6F%6B%65%6E=********"},
        {"/o?device_id=d&access_token=s3cr3t&redirect_url=/x", "/o?device_id=d&access_token=********&redirect_url=/x"},
        {"/o?device_id=d&access_token=s3cr3t", "/o?device_id=d&access_token=********"},
        {"/o?access_token=a%2Bb+c%26d&x=1", "/o?access_token=********&x=1"},  // "&" inside the value encoded
        {"/o?access_token=&x=1", "/o?access_token=********&x=1"},
        {"/o?access_token=one&access%5Ftoken=two", "/o?access_token=********&access%5Ftoken=********"},
        {"/o?access_token=s3cr3t#frag", "/o?access_token=********#frag"},
        // Names that the listener does not read as the token stay as they are.
        {"/o?my_access_token=t&access_tokens=t", "/o?my_access_token=t&access_tokens=t"},
        {"/o?access+token=t&access%20token=t", "/o?access+token=t&access%20token=t"},
        {"/o?access_token", "/o?access_token"},
        {"/access_token=t", "/access_token=t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::mask_access_token_url(c.in), c.want) << c.in;
        EXPECT_EQ(log::mask_access_token(c.in), c.want) << c.in;
    }
    // The listener's value runs to the next "&" whatever it holds; a whole line ends it at a blank too.
    EXPECT_EQ(log::mask_access_token_url("/o?access_token=a;b c\"d?e&x=1"), "/o?access_token=********&x=1");
    EXPECT_EQ(log::mask_access_token("\"GET /o?x=1&access%5Ftoken=s3cr3t HTTP/1.1\" 302 - \"https://h/p?access_token=r\" \"ua\""),
              "\"GET /o?x=1&access%5Ftoken=******** HTTP/1.1\" 302 - \"https://h/p?access_token=********\" \"ua\"");
}

TEST(EscapeControl, ControlCharactersBecomeVisible) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain text: {} / 100%", "plain text: {} / 100%"},
        {"a\r\nERROR forged", "a\\r\\nERROR forged"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"C:\\Users\\a", "C:\\Users\\a"},                                 // a backslash stays
        {"Gr\u00fc\u00dfe \u6587\u66f8 \U0001f4c4", "Gr\u00fc\u00dfe \u6587\u66f8 \U0001f4c4"},  // UTF-8 kept
        {"csi\xc2\x9b" "2J nel\xc2\x85", "csi\\u009b2J nel\\u0085"},          // C1 controls
        {"bad\xff\xc3", "bad\\xff\\xc3"},                                     // not UTF-8
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                   // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(log::escape_control(c.in), c.want) << c.in;
}

TEST(Excerpt, KeepsTheFirstKibibyte) {
    const std::size_t max = log_const::EXCERPT_MAX_BYTES;
    EXPECT_EQ(log::excerpt(std::string(max, 'a')), std::string(max, 'a'));
    std::string big(1024 * 1024, 'b');
    EXPECT_EQ(log::excerpt(big), std::string(max, 'b') + "... [cut, 1048576 bytes in all]");
    // A character split by the bound is left out whole.
    std::string split = std::string(max - 1, 'c') + "\xe2\x82\xac" + "tail";
    EXPECT_EQ(log::excerpt(split), std::string(max - 1, 'c') + "... [cut, " + std::to_string(split.size()) + " bytes in all]");
}

TEST_F(LogTest, ARecordWithAHugeValueIsCutToItsBound) {
    log::init(dir_);
    const std::string path(1024 * 1024, 'p');
    log::info(log::pct("Editing %r for user %s", {path, "alice"}), client_const::CTX_CLIENT);
    const std::string text = error_log();
    EXPECT_LT(text.size(), log_const::RECORD_MAX_BYTES + 256);
    const std::string whole = std::to_string(std::string("Editing '' for user alice").size() + path.size());
    EXPECT_NE(text.find("... [cut, " + whole + " bytes in all]"), std::string::npos) << text.substr(0, 200);
}

TEST_F(LogTest, EveryRecordIsOneLine) {
    log::init(dir_);
    log::error(log::pct("Invalid json received: %r", {"[\"a\r\nERROR [01/Jan/2026:00:00:00] forged\x1b[2J"}),
               client_const::CTX_CLIENT);
    try {
        throw std::runtime_error("first\nsecond");
    } catch (...) {
        log::exception("failed", client_const::CTX_PROC);
    }
    std::cerr << "stderr line\n";
    std::istringstream in(error_log());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << error_log();
    EXPECT_EQ(lines[0].substr(lines[0].find(']') + 1),
              " CLIENT  Invalid json received: '[\"a\\r\\nERROR [01/Jan/2026:00:00:00] forged\\x1b[2J'");
    EXPECT_EQ(lines[2], "std::runtime_error: first\\nsecond");
    EXPECT_EQ(lines[3].substr(lines[3].find(']') + 1), " MAIN stderr line");
}

TEST_F(LogTest, AccessLinesMaskTheTokenAndStayOneLine) {
    log::init(dir_);
    log::access("127.0.0.1 - - \"GET /tilvo/oauth?access%5Ftoken=abc&device_id=d HTTP/1.1\" 200");
    log::access("127.0.0.1 - - \"GET /x\r\n127.0.0.1 - - forged HTTP/1.1\" 404 - \"-\" \"ua\x1b[2J\"");
    std::string text = read_file(dir_ / "access.log");
    EXPECT_EQ(text,
              "127.0.0.1 - - \"GET /tilvo/oauth?access%5Ftoken=********&device_id=d HTTP/1.1\" 200\n"
              "127.0.0.1 - - \"GET /x\\r\\n127.0.0.1 - - forged HTTP/1.1\" 404 - \"-\" \"ua\\x1b[2J\"\n");
}

TEST(RequestLogBudget, CutsAndDropsLinesBeyondTheBudgetAndKeepsTheAccessReserve) {
    const std::string line(300, 'x');
    EXPECT_EQ(log::RequestLogBudget::spend(line + "\n", false), line + "\n") << "without a budget nothing is cut";
    log::RequestLogBudget budget(1000, 400);
    std::size_t written = 0;
    for (int i = 0; i < 5; ++i) {
        std::string out = log::RequestLogBudget::spend(line + "\n", false);
        written += out.size();
        if (i == 1) {  // 301 + 301 = 602 > 600: the second line is cut to what is left before the reserve
            EXPECT_EQ(out.back(), '\n');
            EXPECT_NE(out.find("[cut to the request's log budget, 301 bytes in all]"), std::string::npos) << out;
        }
    }
    EXPECT_LE(written, 600u);
    // The access line still finds its reserve, and is cut to it.
    std::string access = log::RequestLogBudget::spend(std::string(2000, 'a') + "\n", true);
    EXPECT_LE(access.size(), 400u);
    EXPECT_NE(access.find("2001 bytes in all"), std::string::npos);
    written += access.size();
    EXPECT_LE(written, 1000u);
    EXPECT_EQ(log::RequestLogBudget::spend(line, true), "") << "nothing fits any more";
}

TEST_F(LogTest, OneRequestWritesAtMostItsBudgetToBothLogs) {
    log::init(dir_);
    {
        log::RequestLogBudget budget;
        for (int i = 0; i < 50; ++i) log::error(log::pct("value %s", {std::string(900, 'v')}), CTX_MONITOR);
        log::access(std::string(3000, 'a'));
    }
    const auto size = fs::file_size(dir_ / "error.log") + fs::file_size(dir_ / "access.log");
    EXPECT_LE(size, log_const::REQUEST_LOG_MAX_BYTES);
    EXPECT_GE(fs::file_size(dir_ / "access.log"), log_const::ACCESS_LINE_RESERVE_BYTES - 1);
    log::error("after the request", CTX_MONITOR);  // the budget ended with its scope
    EXPECT_NE(error_log().find("after the request"), std::string::npos);
}

TEST(RefusalThrottle, TwentyLinesAMinuteThenOneSummary) {
    log::RefusalThrottle t;
    using log::Refusal;
    int logged = 0;
    for (int i = 0; i < 100; ++i) {
        auto v = t.admit(Refusal::bad_redirect, 1000.0 + i * 0.1);
        logged += v.log_this;
        EXPECT_EQ(v.summary, 0u);
    }
    EXPECT_EQ(logged, 20);
    // Another kind has its own count.
    EXPECT_TRUE(t.admit(Refusal::foreign_host, 1001.0).log_this);
    // The first refusal after the minute writes the summary of the 80 and is logged itself.
    auto next = t.admit(Refusal::bad_redirect, 1060.5);
    EXPECT_EQ(next.summary, 80u);
    EXPECT_TRUE(next.log_this);
    for (int i = 0; i < 30; ++i) t.admit(Refusal::bad_redirect, 1061.0);
    // Without a further refusal, a flush after the minute hands the count over once.
    EXPECT_EQ(t.flush(1100.0)[static_cast<int>(Refusal::bad_redirect)], 0u) << "the window has not ended";
    EXPECT_EQ(t.flush(1121.0)[static_cast<int>(Refusal::bad_redirect)], 11u);
    EXPECT_EQ(t.flush(1200.0)[static_cast<int>(Refusal::bad_redirect)], 0u);
}
