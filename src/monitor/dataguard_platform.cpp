// The platform halves of the temporary-file test: the attribute rule of Windows and the link
// rule of the other systems. Kept apart from the name filter so that they build without the
// regular-expression library (the Windows test executable links this file alone).
#include <system_error>

#include "const/client_const.h"
#include "const/path_const.h"
#include "log/log.h"
#include "monitor/dataguard.h"

namespace tilvo::monitor::dataguard {

namespace fs = std::filesystem;
namespace pc = tilvo::path_const;
using tilvo::client_const::CTX_UTIL;

std::optional<std::string> _win_is_temporary_file(const fs::path& local_path, const WinAttributes& attributes) {
    if (!attributes.value) {
        log::warn(pc::MSG_CANNOT_GET_ATTRIBUTES, CTX_UTIL, log::arg("path", local_path), log::arg("ex", attributes.error));
        return std::nullopt;
    }
    if ((*attributes.value & pc::WIN_TMP_ATTR_MASK) != 0) {
        return log::safe_format(pc::REASON_ATTRIBUTES, {{log::to_text(*attributes.value)}, {}});
    }
    return std::nullopt;
}

std::optional<std::string> _mac_is_temporary_file(const fs::path& local_path) {
    std::error_code ec;
    if (fs::is_symlink(local_path, ec)) return std::string(pc::REASON_SYMLINK);
    return std::nullopt;
}

}  // namespace tilvo::monitor::dataguard
