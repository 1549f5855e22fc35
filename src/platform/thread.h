#pragma once
// The thread and stack part of the platform seam: naming the calling thread (so that a report
// says where an error happened), reading that name back, capturing the calling thread's return
// addresses, and naming the function and module an address lies in.
// POSIX: pthread_setname_np, backtrace and dladdr (posix/thread_posix.cpp); Windows:
// SetThreadDescription, CaptureStackBackTrace and the module of an address
// (windows/thread_windows.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tilvo::platform {

// Names the calling thread; systems that keep less (15 bytes on Linux) keep the beginning.
void set_thread_name(std::string_view name);
// The calling thread's name, or "" when the system has none for it.
std::string thread_name();

// Return addresses of the calling thread's stack, innermost first, this function's own frame
// left out; at most `max` of them.
std::vector<void*> stack_addresses(std::size_t max);

// What an address is known as: the demangled function ("" without a symbol), the file name of
// the program or library holding it ("" when none) and its offset in that module (the address
// itself when the module is unknown).
struct AddressInfo {
    std::string function;
    std::string module;
    std::uintptr_t offset = 0;
};
AddressInfo describe_address(const void* address);

}  // namespace tilvo::platform
