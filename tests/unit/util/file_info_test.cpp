#include "util/file_info.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <random>
#include <sstream>
#include <streambuf>

#include <openssl/evp.h>

#include "util/platform.h"
#include "util_fixture.h"

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

struct Time {
    std::int64_t seconds;
    long nanoseconds;
};
void set_times(const fs::path& p, Time atime, Time mtime) {
    ASSERT_TRUE(tilvo::test_support::set_file_times(p, atime.seconds, atime.nanoseconds, mtime.seconds, mtime.nanoseconds));
}

// The modification time as the system keeps it, nanoseconds since the epoch (the C run-time of
// Windows reads whole seconds only: the write time itself there).
std::int64_t mtime_ns_of(const fs::path& p) {
#ifdef _WIN32
    const HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILETIME written{};
    const bool ok = h != INVALID_HANDLE_VALUE && ::GetFileTime(h, nullptr, nullptr, &written);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    EXPECT_TRUE(ok) << p;
    const std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                                         written.dwLowDateTime);
    return (ticks - 116444736000000000LL) * 100;  // 100-ns steps since 1601-01-01
#else
    const auto t = std::chrono::file_clock::to_sys(fs::last_write_time(p));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
#endif
}

#ifndef _WIN32
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
}
#endif

std::string digest_hex(const std::string& data, const char* name) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(name), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", out[i]);
        hex += b;
    }
    return hex;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

class UtilSanitizedStat : public ::testing::Test {
protected:
    ScopedClock clock_{1700000000.75};
    TempDir dir_;
};

}  // namespace

TEST_F(UtilSanitizedStat, EpochModificationTimeIsRepairedAndLoggedOnce) {
    LogCapture logs;
    const fs::path f = dir_ / "doc.txt";
    write_file(f, "hello");
    set_times(f, {1600000000, 0}, {0, 0});

    const auto st = sanitized_stat(f);
    EXPECT_EQ(st.mtime, 1700000000);
    EXPECT_EQ(st.atime, 1600000000);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(mtime_ns_of(f), 1700000000LL * 1000000000);  // written back
#ifndef _WIN32
    EXPECT_EQ(stat_of(f).st_atim.tv_sec, 1600000000);
#endif
    EXPECT_EQ(get_lastmtime(f), 1700000000);           // nothing left to repair

    const std::string log = logs.error_log();
    EXPECT_EQ(count_of(log, "Fixing mtime for " + f.string()), 1u) << log;
    // Wine derives a Linux file's creation time (the Windows ctime) from its other times, so
    // that is repaired too there.
    EXPECT_EQ(count_of(log, "Fixing"), tilvo::test_support::under_wine() ? 2u : 1u) << log;
}

TEST_F(UtilSanitizedStat, NormalTimesAreUntouchedAndDropTheirFraction) {
    LogCapture logs;
    const fs::path f = dir_ / "doc.txt";
    write_file(f, "abc");
    set_times(f, {1500000000, 999999999}, {1600000000, 500000000});
#ifndef _WIN32
    const struct stat before = stat_of(f);
#endif

    const auto st = sanitized_stat(f);
    EXPECT_EQ(st.atime, 1500000000);
    EXPECT_EQ(st.mtime, 1600000000);
    EXPECT_EQ(st.mtime_ns, 1600000000500000000LL);
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(st.size, 3);
#ifndef _WIN32  // the fields of the system's own status record
    EXPECT_EQ(st.ctime, before.st_ctim.tv_sec);
    EXPECT_EQ(st.mode, before.st_mode);
    EXPECT_EQ(st.ino, before.st_ino);
    EXPECT_EQ(st.dev, before.st_dev);
    EXPECT_EQ(st.uid, before.st_uid);
    EXPECT_EQ(st.gid, before.st_gid);
    const struct stat after = stat_of(f);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
#endif
    EXPECT_EQ(mtime_ns_of(f), 1600000000500000000LL);  // nothing written
    EXPECT_EQ(count_of(logs.error_log(), "Fixing"), 0u);
}

// The repair goes through the platform seam: a time that the system reports below 1 (as a
// Windows creation time can be) is replaced by now, logged once, and the whole record is
// handed to the system's write-back, which sets what that system can store.
TEST_F(UtilSanitizedStat, TimesBelowOneAreWrittenBackThroughTheSeam) {
    struct SeamOs : OsInterface {
        System system() const override { return System::other; }
        std::unordered_set<std::string> list_open_files(const OpenFileFilter&) override { return {}; }
        void open_document(const fs::path&) override {}
        HostFacts host_facts() const override { return {}; }
        sanitized_stat_tuple reported;
        std::vector<sanitized_stat_tuple> written;
        sanitized_stat_tuple read_status(const fs::path&) override { return reported; }
        void write_times(const fs::path&, const sanitized_stat_tuple& t) override { written.push_back(t); }
    };
    auto os = std::make_shared<SeamOs>();
    set_os_for_tests(os);
    LogCapture logs;
    os->reported.size = 4;
    os->reported.atime = 1500000000;
    os->reported.mtime = 1600000000;
    os->reported.ctime = -3;
    const auto st = sanitized_stat("C:/t/doc.docx");
    EXPECT_EQ(st.ctime, 1700000000);
    EXPECT_EQ(st.atime, 1500000000);
    EXPECT_EQ(st.mtime, 1600000000);
    ASSERT_EQ(os->written.size(), 1u);
    EXPECT_EQ(os->written[0], st);
    EXPECT_EQ(count_of(logs.error_log(), "Fixing ctime for C:/t/doc.docx"), 1u);

    os->reported.ctime = 1;  // 1 is a valid time: nothing to repair
    EXPECT_EQ(sanitized_stat("C:/t/doc.docx").ctime, 1);
    EXPECT_EQ(os->written.size(), 1u);
    set_os_for_tests(nullptr);
}

TEST_F(UtilSanitizedStat, FollowsLinksAndReportsMissingFiles) {
#ifndef _WIN32  // symbolic links need a privilege on Windows
    write_file(dir_ / "target", "12345678");
    fs::create_symlink(dir_ / "target", dir_ / "link");
    EXPECT_EQ(sanitized_stat(dir_ / "link").size, 8);
#endif
    EXPECT_THROW(sanitized_stat(dir_ / "missing"), fs::filesystem_error);
    EXPECT_THROW(get_lastmtime(dir_ / "missing"), fs::filesystem_error);
}

TEST(UtilChecksum, KnownDigestsAndUnreadableFiles) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "abc", "abc");
    EXPECT_EQ(get_checksum(dir / "empty"), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
    EXPECT_EQ(get_checksum(dir / "abc"), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
    EXPECT_EQ(get_checksum(dir / "missing"), "");
    EXPECT_EQ(get_checksum(dir.path()), "");  // a folder opens but cannot be read
#ifndef _WIN32  // a mode without read permission
    write_file(dir / "secret", "x");
    ::chmod((dir / "secret").c_str(), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(get_checksum(dir / "secret"), "");
    }
#endif
}

TEST(UtilChecksum, LargeFileAcrossManyReads) {
    TempDir dir;
    const std::string data = random_bytes(3 * 131072 + 17);
    write_file(dir / "big", data);
    EXPECT_EQ(get_checksum(dir / "big"), digest_hex(data, "SHA224"));
}

TEST(UtilCopy, CopyDigestEqualsChecksumOfTheCopy) {
    TempDir dir;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(131072), std::size_t(2 * 131072 + 5)}) {
        const std::string data = random_bytes(size);
        write_file(dir / "src", data);
        write_file(dir / "dst", "old content that is longer than some of the sources");
        const std::string digest = copy_file_checksum(dir / "src", dir / "dst");
        EXPECT_EQ(read_file(dir / "dst"), data) << size;
        EXPECT_EQ(digest, get_checksum(dir / "dst")) << size;
    }
}

TEST(UtilCopy, StreamsWithOwnChunkAndDigest) {
    const std::string data = random_bytes(1000);
    std::istringstream in(data);
    std::ostringstream out;
    EXPECT_EQ(copyfileobj2(in, out, 7, "SHA256"), digest_hex(data, "SHA256"));
    EXPECT_EQ(out.str(), data);

    std::istringstream in2(data);
    std::ostringstream out2;
    EXPECT_THROW(copyfileobj2(in2, out2, 7, "NO-SUCH-DIGEST"), std::runtime_error);
}

namespace {

struct FailingSource : std::streambuf {
    int_type underflow() override { throw std::runtime_error("disk gone"); }
};
struct FailingSink : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

}  // namespace

TEST(UtilCopy, ReadAndWriteErrorsReachTheCaller) {
    FailingSource bad_src;
    std::istream in(&bad_src);
    std::ostringstream out;
    EXPECT_THROW(copyfileobj2(in, out), std::runtime_error);

    std::istringstream good("some bytes");
    FailingSink bad_dst;
    std::ostream sink(&bad_dst);
    EXPECT_THROW(copyfileobj2(good, sink), std::runtime_error);

    TempDir dir;
    EXPECT_THROW(copy_file_checksum(dir / "missing", dir / "dst"), fs::filesystem_error);
    write_file(dir / "src", "x");
    EXPECT_THROW(copy_file_checksum(dir / "src", dir / "no/such/folder/dst"), fs::filesystem_error);
}

TEST(UtilTimestampToStr, Cases) {
    struct Case {
        std::optional<double> in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {0.0, std::nullopt},
        {1.0, "1970-01-01 00:00:01.000000"},
        {1700000000.0, "2023-11-14 22:13:20.000000"},
        {1700000000.25, "2023-11-14 22:13:20.250000"},
        {86399.0000004, "1970-01-01 23:59:59.000000"},
        {1.9999996, "1970-01-01 00:00:02.000000"},  // microseconds round up into the next second
        {951782400.5, "2000-02-29 00:00:00.500000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestamp_to_str(c.in), c.want) << (c.in ? std::to_string(*c.in) : "none");
    }
}

TEST(UtilCanonicalPath, NormalisesAndLowers) {
    const std::string decomposed = "/tmp/Cafe\xCC\x81/Re\xCC\x81sume\xCC\x81.DOCX";  // e + combining acute
    const std::string precomposed_upper = "/TMP/CAF\xC3\x89/R\xC3\x89SUM\xC3\x89.docx";
    EXPECT_EQ(canonical_path(decomposed), canonical_path(precomposed_upper));
    EXPECT_EQ(canonical_path(precomposed_upper), "/tmp/caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.docx");
    EXPECT_NE(canonical_path("/a/b"), canonical_path("/a/c"));
    EXPECT_EQ(canonical_path("/\xCE\xA3IGMA"), "/\xCF\x83igma");  // Greek capital sigma
    EXPECT_EQ(canonical_path("/Bad\xFF" "Name"), "/bad\xFF" "name");  // not UTF-8: bytes kept
}
