#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>

#include "platform/thread.h"

namespace tilvo::platform {

namespace {

// Linux keeps 15 bytes and a NUL.
constexpr std::size_t NAME_MAX_BYTES = 15;

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
}

}  // namespace

void set_thread_name(std::string_view name) {
    const std::string cut(name.substr(0, NAME_MAX_BYTES));
#if defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

std::string thread_name() {
    char name[64] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

[[gnu::noinline]] std::vector<void*> stack_addresses(std::size_t max) {
    std::vector<void*> frames(max + 1);
    const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    if (n <= 1) return {};
    // frames[0] lies in this function.
    return std::vector<void*>(frames.begin() + 1, frames.begin() + n);
}

AddressInfo describe_address(const void* address) {
    AddressInfo out;
    Dl_info info{};
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    if (::dladdr(address, &info) == 0) {
        out.offset = pc;
        return out;
    }
    if (info.dli_sname) out.function = demangle(info.dli_sname);
    if (info.dli_fname && *info.dli_fname) {
        std::string_view p(info.dli_fname);
        const auto slash = p.rfind('/');
        out.module = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
    }
    out.offset = pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return out;
}

}  // namespace tilvo::platform
