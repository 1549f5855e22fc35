#include "util/paths.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "const/db_const.h"
#include "util/path_text.h"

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

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

fs::path windows_home(const EnvReader& env) {
    for (const char* name : {pc::ENV_USERPROFILE, pc::ENV_HOME}) {
        auto v = env(name);
        if (v && !v->empty()) return path_from_utf8(*v);
    }
    return {};
}

fs::path posix_home(const EnvReader& env) {
    if (auto v = env(pc::ENV_HOME); v && !v->empty()) return path_from_utf8(*v);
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

std::string get_random_string(std::size_t size, std::string_view chars) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::string out;
    if (chars.empty()) return out;
    out.reserve(size);
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    for (std::size_t i = 0; i < size; ++i) out += chars[pick(engine)];
    return out;
}

}  // namespace tilvo::util
