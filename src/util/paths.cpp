#include "util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "const/db_const.h"

namespace tilvo::util {

namespace pc = path_const;

System current_system() {
#if defined(_WIN32)
    return System::windows;
#elif defined(__APPLE__)
    return System::mac;
#else
    return System::other;
#endif
}

std::optional<std::string> read_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

fs::path windows_home(const EnvReader& env) {
    for (const char* name : {pc::ENV_USERPROFILE, pc::ENV_HOME}) {
        auto v = env(name);
        if (v && !v->empty()) return fs::path(*v);
    }
    return {};
}

fs::path posix_home(const EnvReader& env) {
    if (auto v = env(pc::ENV_HOME); v && !v->empty()) return fs::path(*v);
    // No HOME: the user's entry in the password database.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
        return fs::path(result->pw_dir);
    }
    return {};
}

FolderLayout folder_layout(System system, const EnvReader& env, const IsFolder& is_folder) {
    FolderLayout out;
    fs::path base;
    switch (system) {
        case System::windows: {
            out.home = windows_home(env);
            const fs::path local = out.home / pc::WINDOWS_APPDATA / pc::WINDOWS_LOCAL;
            base = is_folder(local) ? local : out.home / pc::WINDOWS_APPLICATION_DATA;
            break;
        }
        case System::mac:
            out.home = posix_home(env);
            base = out.home / pc::MAC_LIBRARY;
            break;
        case System::other:
            out.home = posix_home(env);
            base = out.home;
            break;
    }
    out.config_dir = base / pc::APP_FOLDER_NAME;
    out.log_folder = out.config_dir / pc::LOG_FOLDER_NAME;
    out.temp_folder = system == System::mac ? out.home / pc::MAC_TEMP_FOLDER_NAME : out.config_dir / pc::TEMP_FOLDER_NAME;
    out.db_path = out.config_dir / db_const::DBNAME;
    out.config_file = out.config_dir / pc::CONFIG_FNAME;
    out.done_install_marker = out.config_dir / pc::FNAME_DONE_INSTALL;
    return out;
}

void make_private_dirs(const fs::path& p) {
    if (p.empty() || is_folder(p)) return;
    const fs::path parent = p.parent_path();
    if (!parent.empty() && parent != p) make_private_dirs(parent);
    if (::mkdir(p.c_str(), pc::PRIVATE_FOLDER_MODE) != 0) {
        const int err = errno;
        if (err == EEXIST && is_folder(p)) return;  // made meanwhile by another thread
        throw fs::filesystem_error("cannot create folder", p, std::error_code(err, std::generic_category()));
    }
}

namespace {

FolderLayout current_layout() { return folder_layout(current_system(), read_env, is_folder); }

}  // namespace

fs::path get_config_dir(bool create_if_not_exists) {
    fs::path dir = current_layout().config_dir;
    if (create_if_not_exists) make_private_dirs(dir);
    return dir;
}

fs::path get_log_folder() {
    get_config_dir(true);
    fs::path dir = current_layout().log_folder;
    make_private_dirs(dir);
    return dir;
}

fs::path get_temp_folder() {
    const FolderLayout layout = current_layout();
    if (current_system() != System::mac) get_config_dir(true);
    make_private_dirs(layout.temp_folder);
    return layout.temp_folder;
}

fs::path temp_folder_path() { return current_layout().temp_folder; }

fs::path get_db_path() {
    get_config_dir(true);
    return current_layout().db_path;
}

fs::path get_config_file() { return current_layout().config_file; }

namespace {

std::mutex g_args_mutex;
std::vector<std::string> g_args;

}  // namespace

void set_process_args(int argc, char** argv) {
    std::lock_guard<std::mutex> guard(g_args_mutex);
    g_args.clear();
    for (int i = 0; i < argc; ++i) g_args.emplace_back(argv[i] ? argv[i] : "");
}

void consume_done_installation() { silent_remove(current_layout().done_install_marker); }

bool is_done_installation() {
    const fs::path marker = current_layout().done_install_marker;
    std::error_code ec;
    if (fs::is_regular_file(marker, ec)) return true;
    std::lock_guard<std::mutex> guard(g_args_mutex);
    for (const auto& a : g_args) {
        if (a == pc::ARG_DONE_INSTALL) return true;
    }
    return false;
}

std::string get_random_string(std::size_t size, std::string_view chars) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::string out;
    if (chars.empty()) return out;
    out.reserve(size);
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    for (std::size_t i = 0; i < size; ++i) out += chars[pick(engine)];
    return out;
}

void silent_remove(const fs::path& p) noexcept {
    // unlink, not fs::remove: only files go, never a folder.
    (void)::unlink(p.c_str());
}

}  // namespace tilvo::util
