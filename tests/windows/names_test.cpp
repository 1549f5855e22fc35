// A document whose name lies outside ASCII keeps that name on Windows at every step: the
// download, the database row, the log lines, the edit folder's state and the rescue, with the
// configuration home read from the wide environment. The names on disk are checked through the
// wide Win32 calls and, under Wine, by the bytes of the host's own file name.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "http_client/curl_adapter.h"
#include "http_client/http_client.h"
#include "monitor/dataguard.h"
#include "monitor/edit_state.h"
#include "support/scoped_database.h"
#include "util/file_info.h"
#include "util/path_text.h"
#include "util/paths.h"
#include "win_support.h"

namespace tilvo::win_test {
namespace {

// "Überprüfung — 報告 ✓.txt" as UTF-8 and as UTF-16.
const std::string NAME = "\xC3\x9C" "berpr\xC3\xBC" "fung \xE2\x80\x94 \xE5\xA0\xB1\xE5\x91\x8A \xE2\x9C\x93.txt";
const std::wstring WIDE_NAME = L"\u00DCberpr\u00FCfung \u2014 \u5831\u544A \u2713.txt";
const std::string CONTENT = "the report's text\n";

// The names of a folder's entries, as Windows lists them.
std::vector<std::wstring> wide_listing(const fs::path& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((folder.wstring() + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring n = data.cFileName;
        if (n != L"." && n != L"..") names.push_back(n);
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
    return names;
}

// Under Wine: the host's name of a file, its bytes as the host's file system keeps them.
std::optional<std::string> host_name_bytes(const fs::path& p) {
    using Fn = char*(CDECL*)(LPCWSTR);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!fn) return std::nullopt;
    char* unix_name = fn(p.c_str());
    if (!unix_name) return std::string();
    std::string out = unix_name;
    ::HeapFree(::GetProcessHeap(), 0, unix_name);
    return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One HTTP answer over a real socket: the body to the first request that arrives.
class OneShotServer {
public:
    explicit OneShotServer(std::string body) : body_(std::move(body)) {
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        int len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            SOCKET c = ::accept(listener_, nullptr, nullptr);
            if (c == INVALID_SOCKET) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
            ::shutdown(c, SD_SEND);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::closesocket(c);
        });
    }
    ~OneShotServer() {
        ::closesocket(listener_);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

private:
    std::string body_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
};

// Sets a variable of the process's wide environment for the life of the guard.
class WideEnv {
public:
    WideEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
        wchar_t buf[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
        ::SetEnvironmentVariableW(name, value.c_str());
    }
    ~WideEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

TEST(WindowsNames, TheTextToPathStepsKeepEveryCharacter) {
    const fs::path p = util::path_from_utf8(NAME);
    EXPECT_EQ(p.wstring(), WIDE_NAME);
    EXPECT_EQ(util::utf8_text(fs::path(WIDE_NAME)), NAME);
    EXPECT_EQ(util::utf8_text(fs::path(L"a") / WIDE_NAME), "a\\" + NAME);
    EXPECT_EQ(util::generic_utf8_text(fs::path(L"a") / WIDE_NAME), "a/" + NAME);
    EXPECT_EQ(util::utf8_text(util::path_from_utf8("")), "");
}

// Any Windows program can name a file with half of a surrogate pair, which has no UTF-8 form:
// such a stray name never stops the temporary-file test, the rescue or their log lines. (Wine
// cannot create such a file on a Linux file system, so the rescue meets a missing file here
// and reports a failed move, with the name's lossy text in the warning.)
TEST(WindowsNames, ANameWithoutAUtf8FormIsShownLossyAndNeverStopsTheRescue) {
    const std::wstring wide = std::wstring(L"stray ") + wchar_t(0xD800) + L" \U0001F600.docx";
    const fs::path odd = fs::path(wide);
    EXPECT_THROW(util::utf8_text(odd), std::exception);
    EXPECT_EQ(util::lossy_utf8_text(odd), "stray \xEF\xBF\xBD \xF0\x9F\x98\x80.docx");  // a pair stays one character
    EXPECT_EQ(util::lossy_utf8_text(fs::path(WIDE_NAME)), NAME);
    EXPECT_EQ(util::lossy_utf8_text(fs::path(std::wstring(L"end") + wchar_t(0xDC00))), "end\xEF\xBF\xBD");

    TempDir dir;
    WideEnv profile(L"USERPROFILE", dir.path().wstring());
    LogRecords logs(dir.path() / L"logs");
    const fs::path stray = dir.path() / odd;
    bool temporary = true;
    EXPECT_NO_THROW(temporary = monitor::dataguard::is_temporary_file(stray));
    EXPECT_FALSE(temporary);  // unreadable attributes: rescued rather than lost
    bool moved = true;
    EXPECT_NO_THROW(moved = monitor::dataguard::move_to_desktop("files.example", stray, "/docs/stray.docx"));
    EXPECT_FALSE(moved);
    const std::string log = read_file(dir.path() / L"logs" / L"error.log");
    EXPECT_NE(log.find("Cannot move " + util::utf8_text(dir.path()) + "\\stray \xEF\xBF\xBD"), std::string::npos) << log;
}

TEST(WindowsNames, TheHomeComesFromTheWideEnvironment) {
    TempDir dir;
    const std::wstring home = dir.path().wstring() + L"\\H\u00F6me \u5BB6";
    WideEnv profile(L"USERPROFILE", home);
    EXPECT_EQ(util::read_env("USERPROFILE"), util::utf8_text(dir.path()) + "\\H\xC3\xB6me \xE5\xAE\xB6");
    {
        WideEnv empty(L"TILVO_TEST_EMPTY", L"");
        EXPECT_EQ(util::read_env("TILVO_TEST_EMPTY"), std::string());
    }
    EXPECT_EQ(util::read_env("TILVO_TEST_EMPTY"), std::nullopt);
    // A value longer than the first buffer arrives whole.
    const std::wstring long_value(1000, L'\u5831');
    WideEnv long_env(L"TILVO_TEST_LONG", long_value);
    const std::optional<std::string> got = util::read_env("TILVO_TEST_LONG");
    ASSERT_TRUE(got);
    EXPECT_EQ(util::path_from_utf8(*got).wstring(), long_value);
}

TEST(WindowsNames, ADocumentKeepsItsNameFromDownloadToRowLogStateAndRescue) {
    TempDir dir;
    // The home, the log folder and the edit folder lie outside ASCII as well.
    const fs::path home = dir.path() / L"H\u00F6me";
    fs::create_directory(home);
    WideEnv profile(L"USERPROFILE", home.wstring());
    const fs::path log_folder = dir.path() / L"logs \u65E5\u5FD7";
    LogRecords logs(log_folder);
    const fs::path folder = dir.path() / L"edit \u00E9";
    fs::create_directory(folder);

    // The download takes the server's name.
    http_client::global_init();
    OneShotServer server(CONTENT);
    const fs::path local = folder / util::path_from_utf8(NAME);
    http_client::Options options;
    options.download_to_path = local;
    options.use_auth = false;
    const auto response = http_client::HTTPClient().get(server.url(), options);
    ASSERT_EQ(response->status_code(), 200);
    EXPECT_EQ(wide_listing(folder), std::vector<std::wstring>{WIDE_NAME}) << "one file, the transfer's own name gone";
    EXPECT_EQ(read_file(fs::path(folder.wstring() + L"\\" + WIDE_NAME)), CONTENT);
    if (const auto host = host_name_bytes(local)) {
        EXPECT_TRUE(ends_with(*host, "/edit \xC3\xA9/" + NAME)) << *host;
    }

    // The row keeps the UTF-8 bytes, and they lead back to the file.
    test_support::ScopedDatabase database(dir / "tilvo.db");
    const std::string expected_row = util::utf8_text(dir.path()) + "\\edit \xC3\xA9\\" + NAME;
    const std::int64_t user = db::add_cfs_user("u", "https://files.example", "device").value();
    // Its time and checksum are read from the file the row names.
    db::add_file(util::utf8_text(local), "/docs/" + NAME, user);
    const std::optional<db::FileRow> row = db::get_file("/docs/" + NAME, user);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local_path, expected_row);
    EXPECT_EQ(row->checksum, util::get_checksum(local));

    // The edit folder's state names the document in UTF-8, and is replaced in place.
    monitor::write_edit_state(folder, monitor::EditState{NAME, "/docs/" + NAME, "u", "files.example", "c1"});
    monitor::update_edit_state_checksum(local, "c2");
    const std::optional<monitor::EditState> state = monitor::read_edit_state(folder);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->document, NAME);
    EXPECT_EQ(state->checksum, "c2");

    // A log line names the file in UTF-8, in a log folder outside ASCII.
    log::error(log::pct("downloaded to %s", {util::utf8_text(local)}), "TEST");
    EXPECT_NE(read_file(log_folder / L"error.log").find(expected_row), std::string::npos);

    // The rescue keeps the name, below the home of the wide environment.
    ASSERT_TRUE(monitor::dataguard::move_to_desktop("files.example", local, "/docs/" + NAME));
    EXPECT_FALSE(fs::exists(local));
    std::optional<fs::path> rescued;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.path().filename().wstring() == WIDE_NAME) rescued = entry.path();
    }
    ASSERT_TRUE(rescued) << "no rescued file named as the document below the home";
    EXPECT_EQ(read_file(*rescued), CONTENT);
    EXPECT_EQ(*rescued, home / L"Desktop" / L"Pelnor Tilvo Failed Uploads" / L"files.example" / L"docs" / WIDE_NAME);
    if (const auto host = host_name_bytes(*rescued)) {
        EXPECT_TRUE(ends_with(*host, "/H\xC3\xB6me/Desktop/Pelnor Tilvo Failed Uploads/files.example/docs/" + NAME)) << *host;
    }
}

}  // namespace
}  // namespace tilvo::win_test
