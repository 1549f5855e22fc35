#pragma once
// Stack frames for error reports and the calling thread's name (posix/stack_posix.cpp,
// windows/stack_windows.cpp).
#include <cstdint>
#include <string>
#include <vector>

namespace tilvo::platform {

// The return addresses of the calling thread, from the caller of this function outwards, at
// most `max` (backtrace; CaptureStackBackTrace on Windows).
std::vector<void*> return_addresses(int max);

// What the loader knows of a code address: the module holding it (its file name, not the
// folder) and where that module starts, and the exported symbol (mangled) when there is one.
struct CodeLocation {
    bool found = false;
    std::string symbol;
    std::string module;
    std::uintptr_t module_base = 0;
};
CodeLocation locate_code(const void* address);

// The calling thread's name; empty when it has none or it cannot be read.
std::string current_thread_name();

}  // namespace tilvo::platform
