#include "log/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "const/client_const.h"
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

TEST_F(LogTest, CallsBeforeInitAreDropped) {
    log::info("dropped", CTX_MONITOR);
    log::init(dir_);
    log::info("kept", CTX_MONITOR);
    std::string text = error_log();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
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

TEST_F(LogTest, AccessLinesMaskTheToken) {
    EXPECT_EQ(log::mask_access_token(
                  "\"GET /tilvo/oauth?access_token=s3cr3t&device_id=d-1&redirect_url=/x HTTP/1.1\" 302"),
              "\"GET /tilvo/oauth?access_token=********&device_id=d-1&redirect_url=/x HTTP/1.1\" 302");
    EXPECT_EQ(log::mask_access_token("/a?device_id=1&access_token=tok"), "/a?device_id=1&access_token=********");
    EXPECT_EQ(log::mask_access_token("/a?my_access_token=tok"), "/a?my_access_token=tok");
    log::init(dir_);
    log::access("127.0.0.1 - - \"GET /tilvo/oauth?access_token=abc&device_id=d HTTP/1.1\" 200");
    std::string text = read_file(dir_ / "access.log");
    EXPECT_EQ(text.find("abc"), std::string::npos);
    EXPECT_NE(text.find("device_id=d"), std::string::npos);
}
