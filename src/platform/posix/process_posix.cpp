#include <sys/utsname.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <csignal>
#include <fstream>

#include "const/path_const.h"
#include "platform/process.h"

namespace tilvo::platform {

namespace {

std::string os_release_value(const std::string& key) {
    std::ifstream in(path_const::OS_RELEASE_FILE);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

}  // namespace

long process_id() { return static_cast<long>(::getpid()); }

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void on_console_stop(std::function<void()> /*stop*/) {}

SystemDescription describe_system() {
    utsname u{};
    ::uname(&u);
    SystemDescription d;
    d.dist = {os_release_value("NAME"), os_release_value("VERSION_ID"), os_release_value("VERSION_CODENAME")};
    d.uname = {u.sysname, u.nodename, u.release, u.version, u.machine};
    d.platform = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
#if defined(__GLIBC__)
    d.platform += std::string("-with-glibc") + ::gnu_get_libc_version();
#endif
    return d;
}

}  // namespace tilvo::platform
