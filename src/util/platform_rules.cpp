// The portable rules of the platform seam: how each system opens a document, the
// folder-entry test of Windows, and the locale from the environment.
#include "util/platform.h"

#include "const/client_const.h"
#include "const/util_const.h"
#include "log/log.h"

namespace tilvo::util {

namespace pc = path_const;
namespace uc = util_const;

// ---- Opening rules ----------------------------------------------------------------------------

void mac_open_file(const fs::path& path, const CommandRunner& run) {
    if (run({pc::CMD_MAC_OPEN, path.string()}) != 0) {
        (void)run({pc::CMD_MAC_OPEN, pc::CMD_MAC_OPEN_REVEAL, path.string()});
    }
}

void xdg_open_file(const fs::path& path, const CommandRunner& run) { (void)run({pc::CMD_XDG_OPEN, path.string()}); }

// ---- Open-file detection ----------------------------------------------------------------------

bool windows_is_file_locked(const fs::path& fpath, OsInterface& os) {
    const fs::path folder = fpath.parent_path();
    std::vector<fs::path> entries;
    try {
        entries = os.list_folder(folder);
    } catch (const fs::filesystem_error& e) {
        log::warn(log::pct(pc::MSG_WINDOWS_LOCK_NO_DIR, {fpath.string(), e.what()}), client_const::CTX_UTIL);
        return false;
    }
    for (const auto& entry : entries) {
        if (!os.can_open_read_write(folder / entry)) return true;
    }
    return false;
}

std::optional<std::string> env_locale(const EnvReader& env) {
    for (const char* name : uc::LOCALE_ENV_VARS) {
        auto v = env(name);
        if (!v || v->empty()) continue;
        std::string locale = v->substr(0, v->find_first_of(".@"));
        if (locale == uc::LOCALE_C || locale == uc::LOCALE_POSIX) return std::nullopt;
        return locale;
    }
    return std::nullopt;
}

}  // namespace tilvo::util
