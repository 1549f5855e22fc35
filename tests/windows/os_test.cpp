// WindowsOs and the rules that use it, on real files of the Windows file system.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "const/client_const.h"
#include "monitor/dataguard.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/host.h"
#include "platform/thread.h"
#include "platform/windows/os_windows.h"
#include "win_support.h"

using namespace tilvo;
using namespace tilvo::win_test;

namespace {

HANDLE hold(const fs::path& p, DWORD share) {
    return ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
}

constexpr std::int64_t TICKS_1970 = 116444736000000000LL;

FILETIME at(std::int64_t seconds) {
    const auto t = static_cast<std::uint64_t>(seconds * 10000000LL + TICKS_1970);
    return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

std::int64_t seconds_of(const FILETIME& f) {
    const auto t = static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    return (t - TICKS_1970) / 10000000LL;
}

void set_times(const fs::path& p, std::int64_t created, std::int64_t accessed, std::int64_t written) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FILETIME c = at(created), a = at(accessed), w = at(written);
    ASSERT_TRUE(::SetFileTime(h, &c, &a, &w));
    ::CloseHandle(h);
}

struct Times {
    std::int64_t created, accessed, written;
};
Times times_of(const fs::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    FILETIME c{}, a{}, w{};
    ::GetFileTime(h, &c, &a, &w);
    ::CloseHandle(h);
    return {seconds_of(c), seconds_of(a), seconds_of(w)};
}

class ScopedClock {
public:
    explicit ScopedClock(double t) { util::set_clock_for_tests(std::make_shared<util::ManualClock>(t)); }
    ~ScopedClock() { util::set_clock_for_tests(nullptr); }
};

// The real WindowsOs, with the status it reads replaced where the file system cannot hold
// a time (the creation time below 1), and every write-back recorded.
struct SeamOs : util::WindowsOs {
    std::optional<std::int64_t> report_ctime;
    std::vector<util::sanitized_stat_tuple> written;
    util::sanitized_stat_tuple read_status(const fs::path& p) override {
        auto r = util::WindowsOs::read_status(p);
        if (report_ctime) r.ctime = *report_ctime;
        return r;
    }
    void write_times(const fs::path& p, const util::sanitized_stat_tuple& t) override {
        written.push_back(t);
        util::WindowsOs::write_times(p, t);
    }
};

class ScopedOs {
public:
    explicit ScopedOs(std::shared_ptr<util::OsInterface> os) { util::set_os_for_tests(std::move(os)); }
    ~ScopedOs() { util::set_os_for_tests(nullptr); }
};

}  // namespace

TEST(WindowsOs, IsTheProcessWideOperatingSystem) {
    EXPECT_NE(dynamic_cast<util::WindowsOs*>(&util::os()), nullptr);
    EXPECT_EQ(util::os().system(), util::System::windows);
    EXPECT_EQ(util::Platform::get_name(), "Windows");
}

TEST(WindowsOs, FolderEntryTestSeesHandlesThatDenyWriteSharing) {
    TempDir dir;
    const fs::path doc = dir / "report.docx";
    const fs::path owner = dir / "~$report.docx";
    write_file(doc, "content");
    write_file(owner, "owner");
    util::WindowsOs os;
    util::reset_platform_for_tests();
    EXPECT_FALSE(util::windows_is_file_locked(doc, os));
    EXPECT_FALSE(util::platform_obj().is_file_locked(doc));

    struct Case {
        const char* what;
        fs::path held;
        DWORD share;
        bool locked;
    };
    const Case cases[] = {
        {"the document, write sharing denied", doc, FILE_SHARE_READ, true},
        {"the document, no sharing", doc, 0, true},
        {"another entry of its folder, write sharing denied", owner, FILE_SHARE_READ, true},
        {"the document, reading and writing shared", doc, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = hold(c.held, c.share);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(util::windows_is_file_locked(doc, os), c.locked);
        EXPECT_EQ(util::platform_obj().is_file_locked(doc), c.locked);  // through the process-wide Platform
        ::CloseHandle(h);
        EXPECT_FALSE(util::windows_is_file_locked(doc, os));  // not once it is closed
        EXPECT_FALSE(util::platform_obj().is_file_locked(doc));
    }

    // A subfolder never opens for writing, but no program holds it as it holds a file: it is
    // left out, and the document stays free.
    fs::create_directory(dir / "sub");
    EXPECT_FALSE(util::windows_is_file_locked(doc, os));
    fs::remove(dir / "sub");

    // A folder that cannot be listed answers false with a warning.
    LogRecords logs;
    EXPECT_FALSE(util::windows_is_file_locked(dir / "gone" / "x.docx", os));
    bool warned = false;
    for (const auto& r : logs.records()) {
        warned |= r.message.rfind("_if_file_locked -> False. Cache dir for ", 0) == 0 && r.level == log::Level::warning;
    }
    EXPECT_TRUE(warned);
    util::reset_platform_for_tests();
}

TEST(WindowsOs, HiddenAndSystemFilesAreTemporaryByTheirAttributes) {
    LogRecords logs;
    TempDir dir;
    util::WindowsOs os;
    struct Case {
        const char* name;
        DWORD attributes;  // 0: left as created
        bool temporary;
    };
    const Case cases[] = {
        {"plain.docx", 0, false},
        {"hidden.docx", FILE_ATTRIBUTE_HIDDEN, true},
        {"system.docx", FILE_ATTRIBUTE_SYSTEM, true},
        {"readonly.docx", FILE_ATTRIBUTE_READONLY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        write_file(p, "x");
        if (c.attributes) {
            ASSERT_TRUE(::SetFileAttributesW(p.c_str(), c.attributes));
        }
        const util::FileAttributes read = os.file_attributes(p);
        ASSERT_TRUE(read.value.has_value()) << read.error;
        EXPECT_EQ(*read.value, ::GetFileAttributesW(p.c_str()));
        const auto reason = monitor::dataguard::_win_is_temporary_file(p, read);
        EXPECT_EQ(reason.has_value(), c.temporary);
        if (reason) {
            EXPECT_EQ(*reason, "File attributes: " + std::to_string(*read.value));
        }
        ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
    }

    // Unreadable attributes: a warning, and the file counts as not temporary (so it is rescued).
    const fs::path missing = dir / "missing.docx";
    const util::FileAttributes read = os.file_attributes(missing);
    EXPECT_FALSE(read.value.has_value());
    EXPECT_FALSE(read.error.empty());
    EXPECT_FALSE(monitor::dataguard::_win_is_temporary_file(missing, read).has_value());
    EXPECT_EQ(logs.count("Cannot get attributes for path " + missing.string() + ": " + read.error), 1);
}

TEST(WindowsOs, SanitizedStatRepairsTimesBelowOneOnDisk) {
    TempDir dir;
    const fs::path f = dir / "old.docx";
    write_file(f, "12345678");
    set_times(f, 0, 0, 0);  // the epoch, as some unpacking tools leave it
    const std::int64_t now = 1800000000;
    ScopedClock clock(now + 0.75);
    auto os = std::make_shared<SeamOs>();
    ScopedOs scoped(os);
    LogRecords logs;

    const auto st = util::sanitized_stat(f);
    EXPECT_EQ(st.size, 8);
    EXPECT_EQ(st.atime, now);
    EXPECT_EQ(st.mtime, now);
    EXPECT_EQ(st.ctime, now);
    EXPECT_EQ(logs.count("Fixing atime for " + f.string()), 1);
    EXPECT_EQ(logs.count("Fixing mtime for " + f.string()), 1);
    ASSERT_EQ(os->written.size(), 1u);
    const Times disk = times_of(f);
    EXPECT_EQ(disk.accessed, now);
    EXPECT_EQ(disk.written, now);
    EXPECT_EQ(util::get_lastmtime(f), now);  // repaired for good: nothing is written again
    EXPECT_EQ(os->written.size(), 1u);
}

TEST(WindowsOs, SanitizedStatRepairsACreationTimeBelowOne) {
    TempDir dir;
    const fs::path f = dir / "new.docx";
    write_file(f, "x");
    set_times(f, 1600000000, 1600000100, 1600000200);
    const std::int64_t now = 1800000000;
    ScopedClock clock(now);
    auto os = std::make_shared<SeamOs>();
    ScopedOs scoped(os);
    LogRecords logs;

    // Normal times: returned as they are, nothing written.
    auto st = util::sanitized_stat(f);
    EXPECT_EQ(st.atime, 1600000100);
    EXPECT_EQ(st.mtime, 1600000200);
    EXPECT_TRUE(os->written.empty());

    // A creation time below 1, reported through the seam (Wine's file system keeps no creation
    // time of its own): the exclusive write-back sets creation, access and write times.
    os->report_ctime = 0;
    st = util::sanitized_stat(f);
    EXPECT_EQ(st.ctime, now);
    EXPECT_EQ(st.atime, 1600000100);
    EXPECT_EQ(st.mtime, 1600000200);
    EXPECT_EQ(logs.count("Fixing ctime for " + f.string()), 1);
    EXPECT_EQ(logs.count("Fixing mtime for " + f.string()), 0);
    ASSERT_EQ(os->written.size(), 1u);
    EXPECT_EQ(os->written[0].ctime, now);
    const Times disk = times_of(f);
    EXPECT_EQ(disk.accessed, 1600000100);
    EXPECT_EQ(disk.written, 1600000200);

    // While another program holds the file, the exclusive open fails and the error reaches the caller.
    HANDLE h = hold(f, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_THROW(util::sanitized_stat(f), fs::filesystem_error);
    ::CloseHandle(h);

    // A folder gets access and modification times only.
    os->report_ctime.reset();
    fs::create_directory(dir / "folder");
    util::WindowsOs real;
    util::sanitized_stat_tuple t = real.read_status(dir / "folder");
    EXPECT_EQ(t.mode & 0170000, 0040000u);
    t.atime = 1700000000;
    t.mtime = 1700000100;
    real.write_times(dir / "folder", t);
    const auto back = real.read_status(dir / "folder");
    EXPECT_EQ(back.atime, 1700000000);
    EXPECT_EQ(back.mtime, 1700000100);

    EXPECT_THROW(util::sanitized_stat(dir / "missing"), fs::filesystem_error);
}

TEST(WindowsOs, HostFactsFromTheVersionCall) {
    util::WindowsOs os;
    const util::HostFacts f = os.host_facts();
    EXPECT_EQ(f.system, util::System::windows);
    EXPECT_FALSE(f.host_name.empty());
    static const std::regex release(R"(XP|Vista|7|8|8\.1|10|11|2000|20(03|08|12|16|19|22)Server(R2)?)");
    EXPECT_TRUE(std::regex_match(f.windows_release, release)) << f.windows_release;
    EXPECT_TRUE(std::regex_match(f.windows_version, std::regex(R"([1-9][0-9]*\.[0-9]+\.[0-9]+)"))) << f.windows_version;
    EXPECT_TRUE(f.windows_service_pack.empty() || f.windows_service_pack.rfind("SP", 0) == 0) << f.windows_service_pack;
    ASSERT_TRUE(f.locale.has_value());
    EXPECT_TRUE(std::regex_match(*f.locale, std::regex("[a-z]{2,3}_[A-Z]{2}"))) << *f.locale;
    EXPECT_TRUE(f.is_64bits);
    EXPECT_EQ(util::Platform::get_bitness(), "64bit");
    EXPECT_EQ(util::Platform::get_os_version(), f.windows_release);

    const std::string agent = util::build_user_agent(f);
    EXPECT_NE(agent.find("; Windows; " + f.windows_release + " " + f.windows_version + " " + f.windows_service_pack +
                         "; 64bit; )"),
              std::string::npos)
        << agent;
    EXPECT_EQ(util::build_host_info(f).os_description, "Windows " + f.windows_release);
}

TEST(WindowsOs, OpenDocumentRunsTheShellsOpenActionWithThePathAsItIs) {
    // The desktop's default application of a file type of our own: this executable in its
    // recording role, registered as the "open" action of ".tilvotest" for the user and in the
    // merged view of the classes (which Wine's shell reads; Windows merges the user's in).
    const std::wstring command = L"\"" + own_executable().wstring() + L"\" --record-open \"%1\"";
    const std::wstring type = L"TilvoTest.Document";
    const auto type_size = static_cast<DWORD>((type.size() + 1) * sizeof(wchar_t));
    const auto command_size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\.tilvotest", nullptr, REG_SZ, type.c_str(),
                                type_size),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\TilvoTest.Document\\shell\\open\\command",
                                nullptr, REG_SZ, command.c_str(), command_size),
              ERROR_SUCCESS);
    ::RegSetKeyValueW(HKEY_CLASSES_ROOT, L".tilvotest", nullptr, REG_SZ, type.c_str(), type_size);
    ::RegSetKeyValueW(HKEY_CLASSES_ROOT, L"TilvoTest.Document\\shell\\open\\command", nullptr, REG_SZ,
                      command.c_str(), command_size);
    TempDir dir;
    const fs::path doc = dir / L"Q3 report & notes (draft).tilvotest";
    write_file(doc, "x");
    util::WindowsOs os;
    os.open_document(doc);
    const fs::path record = fs::path(doc.wstring() + L".opened");
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && !read_file(record).empty(); }));
    EXPECT_EQ(read_file(record), util::narrow(doc.wstring()));

    EXPECT_THROW(os.open_document(dir / "missing.tilvotest"), std::system_error);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_CLASSES_ROOT}) {
        const std::wstring base = root == HKEY_CURRENT_USER ? L"Software\\Classes\\" : L"";
        ::RegDeleteTreeW(root, (base + L"TilvoTest.Document").c_str());
        ::RegDeleteTreeW(root, (base + L".tilvotest").c_str());
    }
}

namespace {
[[gnu::noinline]] std::vector<void*> stack_from_here() { return platform::stack_addresses(16); }
}  // namespace

TEST(WindowsThreads, NamesStacksAndModules) {
    std::string seen;
    std::thread t([&] {
        platform::set_thread_name("reports");
        seen = platform::thread_name();
    });
    t.join();
    EXPECT_EQ(seen, "reports");
    const std::vector<void*> stack = stack_from_here();
    ASSERT_GE(stack.size(), 2u);
    const platform::AddressInfo info = platform::describe_address(stack[0]);
    EXPECT_NE(info.module.find(".exe"), std::string::npos) << info.module;
    EXPECT_GT(info.offset, 0u);
}
