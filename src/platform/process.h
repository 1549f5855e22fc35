#pragma once
// The process as the system sees it (posix/process_posix.cpp, windows/process_windows.cpp):
// its id, stop requests, and the description of the system in the start banner.
#include <functional>
#include <string>
#include <vector>

namespace tilvo::platform {

long process_id();

// A peer that goes away mid-answer must not end the process: POSIX ignores SIGPIPE (TLS
// writes use write()); Windows sockets raise no signal.
void ignore_broken_pipes();

// Windows: `stop` runs when the console asks the process to end (Ctrl+C, Ctrl+Break, the
// console window closed) and is expected not to return. POSIX: the signals keep their default
// actions.
void on_console_stop(std::function<void()> stop);

// The start banner's description of the system.
struct SystemDescription {
    std::vector<std::string> dist;   // distribution name, version, code name
    std::vector<std::string> uname;  // system, node, release, version, machine
    std::string platform;            // "Linux-6.1.0-amd64-x86_64-with-glibc2.36", "Windows-10-10.0.19045-SP0"
};
SystemDescription describe_system();

}  // namespace tilvo::platform
