#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "const/path_const.h"
#include "platform/folders.h"
#include "util/paths.h"

namespace tilvo::util {

std::optional<std::string> read_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace tilvo::util

namespace tilvo::platform {

fs::path system_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
        return fs::path(result->pw_dir);
    }
    return {};
}

bool make_private_folder(const fs::path& p) {
    if (::mkdir(p.c_str(), path_const::PRIVATE_FOLDER_MODE) == 0) return true;
    const int err = errno;
    if (err == EEXIST) return false;
    throw fs::filesystem_error("cannot create folder", p, std::error_code(err, std::generic_category()));
}

void remove_file(const fs::path& p) noexcept {
    // unlink, not fs::remove: only files go, never a folder.
    (void)::unlink(p.c_str());
}

}  // namespace tilvo::platform
