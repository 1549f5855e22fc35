#include "platform/linux/opener.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "const/client_const.h"
#include "const/path_const.h"
#include "log/log.h"
#include "platform/linux/bus_handles.h"
#include "util/paths.h"

extern char** environ;

namespace tilvo::util {

namespace pc = path_const;

std::optional<fs::path> find_on_path(const std::string& name, const std::string& path_var) {
    auto runnable = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (runnable(name)) return fs::path(name);
        return std::nullopt;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = path_var.find(':', start);
        const std::string dir = path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const fs::path candidate = (dir.empty() ? fs::current_path() : fs::path(dir)) / name;
        if (runnable(candidate)) return candidate;
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

std::vector<std::string> opener_environment(const char* const* env) {
    std::vector<std::string> out;
    for (; env && *env; ++env) {
        const std::string_view entry = *env;
        const std::size_t eq = entry.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        bool unit_only = false;
        for (const char* v : pc::UNIT_ONLY_ENV) unit_only = unit_only || name == v;
        if (unit_only) continue;
        bool clean = true;
        for (unsigned char c : entry) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) clean = false;
        }
        for (unsigned char c : name) {
            if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) clean = false;
        }
        if (clean && !(name[0] >= '0' && name[0] <= '9')) out.emplace_back(entry);
    }
    return out;
}

// ---- The transient unit -----------------------------------------------------------------------

namespace {

using platform::Bus;
using platform::Message;

std::string bus_error_text(int r, const sd_bus_error* e) {
    if (e && sd_bus_error_is_set(e)) return std::string(e->name) + (e->message ? std::string(": ") + e->message : "");
    return std::error_code(-r, std::generic_category()).message();
}

// The manager's own socket (no bus daemon in between), as systemctl --user uses it.
Bus connect_private(const std::string& runtime_dir, std::string& why) {
    const fs::path socket = fs::path(runtime_dir) / pc::SYSTEMD_PRIVATE_SOCKET;
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    Bus bus(raw);
    if (r >= 0) r = sd_bus_set_address(raw, ("unix:path=" + socket.string()).c_str());
    if (r >= 0) r = sd_bus_start(raw);
    if (r < 0) {
        why = socket.string() + ": " + std::error_code(-r, std::generic_category()).message();
        return nullptr;
    }
    return bus;
}

int append_properties(sd_bus_message* m, const fs::path& exe, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env) {
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    std::vector<const char*> vars;
    for (const auto& v : env) vars.push_back(v.c_str());
    vars.push_back(nullptr);

    int r = sd_bus_message_open_container(m, 'a', "(sv)");
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Description", "s", pc::OPENER_UNIT_DESCRIPTION);
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Type", "s", pc::OPENER_UNIT_TYPE);
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "ExitType", "s", pc::OPENER_UNIT_EXIT_TYPE);
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "CollectMode", "s", pc::OPENER_UNIT_COLLECT);
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "Environment");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(vars.data()));
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "ExecStart");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sasb)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sasb)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasb");
    if (r >= 0) r = sd_bus_message_append(m, "s", exe.c_str());
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(args.data()));
    if (r >= 0) r = sd_bus_message_append(m, "b", 0);
    for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);  // the property array
    if (r >= 0) r = sd_bus_message_append(m, "a(sa(sv))", 0);
    return r;
}

}  // namespace

std::optional<std::string> start_transient_unit(const std::string& unit, const fs::path& exe,
                                                const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const std::optional<std::string>& runtime_dir, bool& no_manager) {
    no_manager = false;
    std::string why_private;
    Bus bus;
    if (runtime_dir && !runtime_dir->empty()) bus = connect_private(*runtime_dir, why_private);
    const bool direct = bus != nullptr;
    if (!bus) {
        sd_bus* raw = nullptr;
        const int r = sd_bus_open_user(&raw);
        bus.reset(raw);
        if (r < 0) {
            no_manager = true;
            const std::string why_bus = std::error_code(-r, std::generic_category()).message();
            return why_private.empty() ? why_bus : why_private + "; user bus: " + why_bus;
        }
    }
    sd_bus_message* raw_call = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &raw_call, pc::SYSTEMD_BUS_NAME, pc::SYSTEMD_OBJECT,
                                           pc::SYSTEMD_MANAGER, pc::SYSTEMD_START_TRANSIENT);
    Message call(raw_call);
    if (r >= 0) r = sd_bus_message_append(raw_call, "ss", unit.c_str(), pc::OPENER_UNIT_MODE);
    if (r >= 0) r = append_properties(raw_call, exe, argv, env);
    if (r < 0) return bus_error_text(r, nullptr);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw_reply = nullptr;
    r = sd_bus_call(bus.get(), raw_call, pc::OPENER_MANAGER_TIMEOUT_USEC, &error, &raw_reply);
    Message reply(raw_reply);
    std::optional<std::string> result;
    if (r < 0) {
        // A bus without the manager on it: there is none for this session.
        no_manager = !direct && (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                                 sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER));
        result = bus_error_text(r, &error);
    }
    sd_bus_error_free(&error);
    return result;
}

// ---- A session of its own --------------------------------------------------------------------

namespace {

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void exec_opener(const char* exe, char* const* argv, char* const* envp) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
        ::dup2(null_fd, 0);
        ::close(null_fd);
    }
    // Nothing of the service (its listener, database, connections) stays open in the application.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(exe, argv, envp);
    ::_exit(127);
}

int wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int run_in_own_session(const fs::path& exe, const std::vector<std::string>& argv, double wait_seconds) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string exe_text = exe.string();
    char* const* envp = environ;

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), pc::MSG_OPENER_FORK_FAILED);
    }
    const pid_t first = ::fork();
    if (first < 0) {
        const int err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        throw std::system_error(err, std::generic_category(), pc::MSG_OPENER_FORK_FAILED);
    }
    if (first == 0) {
        // The first child leaves at once; the second, re-parented, leads a new session and
        // reports the opener's status through the pipe.
        ::close(status_pipe[0]);
        const pid_t second = ::fork();
        if (second != 0) ::_exit(second < 0 ? 1 : 0);
        ::setsid();
        const pid_t opener = ::fork();
        if (opener == 0) exec_opener(exe_text.c_str(), args.data(), envp);
        int status = 0;
        int code = -1;
        if (opener > 0) {
            while (::waitpid(opener, &status, 0) < 0 && errno == EINTR) {
            }
            code = wait_status(status);
        }
        [[maybe_unused]] ssize_t n = ::write(status_pipe[1], &code, sizeof code);
        ::_exit(0);
    }
    ::close(status_pipe[1]);
    int first_status = 0;
    while (::waitpid(first, &first_status, 0) < 0 && errno == EINTR) {
    }
    if (wait_status(first_status) != 0) {
        ::close(status_pipe[0]);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                pc::MSG_OPENER_FORK_FAILED);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    int code = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;  // still running: started
        pollfd p{status_pipe[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        int value = 0;
        const ssize_t n = ::read(status_pipe[0], &value, sizeof value);
        if (n < 0 && errno == EINTR) continue;
        code = n == static_cast<ssize_t>(sizeof value) ? value : -1;
        break;
    }
    ::close(status_pipe[0]);
    return code;
}

// ---- The service's opener ---------------------------------------------------------------------

namespace {

std::atomic<bool> g_fallback_logged{false};

std::optional<std::string> env_text(const char* name) {
    const char* v = ::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

int run_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), pc::MSG_SPAWN_FAILED);
    const auto exe = find_on_path(argv[0], env_text(pc::ENV_PATH).value_or(pc::DEFAULT_PATH));
    if (!exe) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                log::pct(pc::MSG_OPENER_NOT_ON_PATH, {argv[0]}));
    }
    const std::string unit = pc::OPENER_UNIT_PREFIX +
                             get_random_string(pc::OPENER_UNIT_ID_SIZE, pc::OPENER_UNIT_ID_CHARS) +
                             pc::OPENER_UNIT_SUFFIX;
    bool no_manager = false;
    const auto refused = start_transient_unit(unit, *exe, argv, opener_environment(environ),
                                              env_text(pc::ENV_XDG_RUNTIME_DIR), no_manager);
    if (!refused) return 0;
    if (!g_fallback_logged.exchange(true)) {
        if (no_manager) {
            log::info(log::pct(pc::MSG_OPENER_NO_MANAGER, {*refused}), client_const::CTX_UTIL);
        } else {
            log::warn(log::pct(pc::MSG_OPENER_UNIT_REFUSED, {*refused}), client_const::CTX_UTIL);
        }
    }
    return run_in_own_session(*exe, argv, pc::OPENER_STATUS_WAIT);
}

}  // namespace tilvo::util
