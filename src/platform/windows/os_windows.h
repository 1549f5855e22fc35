#pragma once
// The operating system of a Windows build (os_windows.cpp): documents opened through the
// shell, the host facts from the version call. The Win32 defaults of OsInterface (the
// folder-entry open, file status, times and attributes) live in the same file.
#include <memory>
#include <string>
#include <unordered_set>

#include "util/platform.h"

namespace tilvo::util {

class WindowsOs : public OsInterface {
public:
    System system() const override { return System::windows; }
    // Windows answers "held open" by the folder-entry test; no process is listed.
    std::unordered_set<std::string> list_open_files(const OpenFileFilter&) override { return {}; }
    // The shell's "open" action for the file, not waited for. Throws std::system_error when
    // the shell cannot start it.
    void open_document(const fs::path& path) override;
    HostFacts host_facts() const override;
};

// The process-wide operating system of a Windows build.
std::shared_ptr<OsInterface> make_windows_os();

// UTF-8 and the system's UTF-16 text.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

}  // namespace tilvo::util
