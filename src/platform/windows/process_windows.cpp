// The process of a Windows build: console stop requests and the banner's system description.
#include <windows.h>

#include <mutex>

#include "const/path_const.h"
#include "const/util_const.h"
#include "platform/process.h"
#include "platform/windows/os_windows.h"
#include "util/platform.h"

namespace tilvo::platform {

namespace {

std::mutex g_stop_mutex;
std::function<void()> g_stop;

BOOL WINAPI console_handler(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: {
            std::function<void()> stop;
            {
                std::lock_guard lk(g_stop_mutex);
                stop = g_stop;
            }
            if (stop) stop();
            return TRUE;
        }
        default: return FALSE;
    }
}

}  // namespace

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

void ignore_broken_pipes() {}

void on_console_stop(std::function<void()> stop) {
    {
        std::lock_guard lk(g_stop_mutex);
        g_stop = std::move(stop);
    }
    ::SetConsoleCtrlHandler(console_handler, TRUE);
}

SystemDescription describe_system() {
    const util::HostFacts f = util::os().host_facts();
    SYSTEM_INFO si{};
    ::GetNativeSystemInfo(&si);
    const char* machine = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64   ? "AMD64"
                          : si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64"
                                                                                      : "x86";
    SystemDescription d;
    const std::string system = util_const::WINDOWS;
    d.dist = {system, f.windows_release, f.windows_version};
    d.uname = {system, f.host_name, f.windows_release, f.windows_version, machine};
    d.platform = system + "-" + f.windows_release + "-" + f.windows_version + "-" +
                 (f.windows_service_pack.empty() ? std::string(path_const::WINDOWS_NO_SERVICE_PACK) : f.windows_service_pack);
    return d;
}

}  // namespace tilvo::platform
