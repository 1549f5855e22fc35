#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include "platform/stack.h"

namespace tilvo::platform {

[[gnu::noinline]] std::vector<void*> return_addresses(int max) {
    std::vector<void*> frames(static_cast<std::size_t>(max) + 1);
    const int n = ::backtrace(frames.data(), max + 1);
    if (n <= 1) return {};
    return std::vector<void*>(frames.begin() + 1, frames.begin() + n);  // without this function
}

CodeLocation locate_code(const void* address) {
    Dl_info info{};
    CodeLocation out;
    if (::dladdr(address, &info) == 0) return out;
    out.found = true;
    if (info.dli_sname) out.symbol = info.dli_sname;
    if (info.dli_fname) {
        const std::string path = info.dli_fname;
        const auto slash = path.rfind('/');
        out.module = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    out.module_base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return out;
}

std::string current_thread_name() {
    char name[64] = {0};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace tilvo::platform
