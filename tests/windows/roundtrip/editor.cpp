// A small Windows document editor for the round trip under Wine, opened by the shell through
// the file association of its test prefix:
//
//     editor.exe <document>
//
// It speaks the command-file protocol of tests/e2e/fake_editor.py, so the Linux harness's
// editor handle drives it: in %TILVO_FAKE_EDITOR_DIR%\<pid>\ it writes "doc" (the document's
// path, UTF-8) and then "ready", runs the commands dropped there as "cmd-<n>.json" in order,
// and answers each with "done-<n>.json" ({"time": Unix seconds when it finished, "mtime": the
// document's last-write time then, or null}).
//
// It holds the document the way office suites do: opened for reading and writing while
// letting others only read (FILE_SHARE_READ). Commands:
//     write   {"content_b64"}          saves in place through the held handle (truncate, write,
//                                      flush); opens and closes the file when not holding it
//     replace {"content_b64"}          saves by rename: writes a temporary file beside the
//                                      document, lets go of the document, ReplaceFileW, holds it
//                                      again
//     hidden  {"name", "content_b64"}  writes a hidden file beside the document
//     stray   {"name", "content_b64"}  writes an ordinary file beside the document
//     zero_times                       sets the document's creation, access and write times to
//                                      the Unix epoch (as some copy tools leave them)
//     open / close                     holds the document again / lets go of it
//     exit                             lets go of everything and ends
// It ends by itself after kIdleLimit seconds without a command.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "utf8.h"

namespace {

constexpr DWORD kIdleLimit = 600;
constexpr DWORD kPollMs = 10;
constexpr std::uint64_t kEpochAsFileTime = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks

std::optional<std::string> read_file(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

bool write_all(HANDLE h, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!WriteFile(h, data.data() + done, chunk, &wrote, nullptr)) return false;
        done += wrote;
    }
    return true;
}

bool write_new_file(const std::wstring& path, const std::string& data, DWORD attributes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = write_all(h, data) && FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

// Whole file written as a temporary, then moved over the target, so a reader never sees half.
void write_answer(const std::wstring& path, const std::string& text) {
    const std::wstring tmp = path + L".tmp";
    if (write_new_file(tmp, text, FILE_ATTRIBUTE_NORMAL)) MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

double unix_seconds(const FILETIME& ft) {
    std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<double>(ticks) - static_cast<double>(kEpochAsFileTime)) / 1e7;
}

double now() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    return unix_seconds(ft);
}

// The string member `key` of a flat JSON object as the harness writes it (json.dump).
std::optional<std::string> json_string(const std::string& json, const std::string& key) {
    const std::string quoted = "\"" + key + "\"";
    std::size_t at = json.find(quoted);
    if (at == std::string::npos) return std::nullopt;
    at = json.find(':', at + quoted.size());
    if (at == std::string::npos) return std::nullopt;
    at = json.find('"', at);
    if (at == std::string::npos) return std::nullopt;
    std::wstring out;
    for (std::size_t i = at + 1; i < json.size(); ++i) {
        char c = json[i];
        if (c == '"') return narrow(out);
        if (c != '\\') {
            // Plain bytes are UTF-8; gather a run and convert it whole.
            std::size_t end = i;
            while (end < json.size() && json[end] != '"' && json[end] != '\\') ++end;
            out += widen(json.substr(i, end - i));
            i = end - 1;
            continue;
        }
        if (++i >= json.size()) break;
        switch (json[i]) {
            case 'n': out += L'\n'; break;
            case 't': out += L'\t'; break;
            case 'r': out += L'\r'; break;
            case 'b': out += L'\b'; break;
            case 'f': out += L'\f'; break;
            case 'u':
                if (i + 4 >= json.size()) return std::nullopt;
                out += static_cast<wchar_t>(std::stoul(json.substr(i + 1, 4), nullptr, 16));  // UTF-16 units
                i += 4;
                break;
            default: out += static_cast<wchar_t>(json[i]); break;
        }
    }
    return std::nullopt;
}

std::string base64_decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::wstring folder_of(const std::wstring& path) {
    std::size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring(L".") : path.substr(0, cut);
}

class Editor {
public:
    explicit Editor(std::wstring doc) : doc_(std::move(doc)) {}
    ~Editor() { let_go(); }

    bool hold() {
        if (held_ != INVALID_HANDLE_VALUE) return true;
        held_ = CreateFileW(doc_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        return held_ != INVALID_HANDLE_VALUE;
    }

    void let_go() {
        if (held_ == INVALID_HANDLE_VALUE) return;
        CloseHandle(held_);
        held_ = INVALID_HANDLE_VALUE;
    }

    bool holding() const { return held_ != INVALID_HANDLE_VALUE; }

    bool save_in_place(const std::string& data) {
        if (!holding()) {
            HANDLE h = CreateFileW(doc_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            bool ok = write_all(h, data) && FlushFileBuffers(h);
            CloseHandle(h);
            return ok;
        }
        LARGE_INTEGER zero{};
        return SetFilePointerEx(held_, zero, nullptr, FILE_BEGIN) && SetEndOfFile(held_) && write_all(held_, data) &&
               FlushFileBuffers(held_);
    }

    bool save_by_rename(const std::string& data) {
        const std::wstring tmp = folder_of(doc_) + L"\\~WRL" + std::to_wstring(++temp_count_) + L".tmp";
        if (!write_new_file(tmp, data, FILE_ATTRIBUTE_NORMAL)) return false;
        const bool was_holding = holding();
        let_go();
        bool ok = ReplaceFileW(doc_.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        if (!ok) DeleteFileW(tmp.c_str());
        if (was_holding) ok = hold() && ok;
        return ok;
    }

    bool zero_times() {
        HANDLE h = CreateFileW(doc_.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        FILETIME epoch{static_cast<DWORD>(kEpochAsFileTime & 0xFFFFFFFFu), static_cast<DWORD>(kEpochAsFileTime >> 32)};
        bool ok = SetFileTime(h, &epoch, &epoch, &epoch);
        CloseHandle(h);
        return ok;
    }

    std::wstring beside(const std::string& name) const { return folder_of(doc_) + L"\\" + widen(name); }

    std::string mtime_json() const {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(doc_.c_str(), GetFileExInfoStandard, &data)) return "null";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.7f", unix_seconds(data.ftLastWriteTime));
        return buf;
    }

private:
    std::wstring doc_;
    HANDLE held_ = INVALID_HANDLE_VALUE;
    int temp_count_ = 0;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2) return 2;
    const std::wstring doc = argv[1];
    wchar_t dir[MAX_PATH * 4];
    DWORD n = GetEnvironmentVariableW(L"TILVO_FAKE_EDITOR_DIR", dir, static_cast<DWORD>(std::size(dir)));
    if (n == 0 || n >= std::size(dir)) return 2;
    const std::wstring work = std::wstring(dir) + L"\\" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir, nullptr);
    CreateDirectoryW(work.c_str(), nullptr);

    Editor editor(doc);
    const bool held = editor.hold();
    write_answer(work + L"\\doc", narrow(doc));
    char ready[128];
    std::snprintf(ready, sizeof ready, "{\"time\": %.6f, \"mode\": \"hold\", \"held\": %s}", now(), held ? "true" : "false");
    write_answer(work + L"\\ready", ready);

    ULONGLONG idle_since = GetTickCount64();
    for (int i = 1; GetTickCount64() - idle_since < kIdleLimit * 1000ULL;) {
        const std::wstring cmd_path = work + L"\\cmd-" + std::to_wstring(i) + L".json";
        auto cmd = read_file(cmd_path);
        if (!cmd) {
            Sleep(kPollMs);
            continue;
        }
        const std::string op = json_string(*cmd, "op").value_or("");
        const std::string content = base64_decode(json_string(*cmd, "content_b64").value_or(""));
        const std::string name = json_string(*cmd, "name").value_or("unnamed");
        bool ok = true;
        if (op == "write") ok = editor.save_in_place(content);
        else if (op == "replace") ok = editor.save_by_rename(content);
        else if (op == "hidden") ok = write_new_file(editor.beside(name), content, FILE_ATTRIBUTE_HIDDEN);
        else if (op == "stray") ok = write_new_file(editor.beside(name), content, FILE_ATTRIBUTE_NORMAL);
        else if (op == "zero_times") ok = editor.zero_times();
        else if (op == "open") ok = editor.hold();
        else if (op == "close" || op == "exit") editor.let_go();
        else ok = false;
        const unsigned long error = ok ? 0UL : GetLastError();
        char answer[256];
        std::snprintf(answer, sizeof answer, "{\"time\": %.6f, \"mtime\": %s, \"ok\": %s, \"error\": %lu}", now(),
                      editor.mtime_json().c_str(), ok ? "true" : "false", error);
        write_answer(work + L"\\done-" + std::to_wstring(i) + L".json", answer);
        ++i;
        idle_since = GetTickCount64();
        if (op == "exit") break;
    }
    LocalFree(argv);
    return 0;
}
