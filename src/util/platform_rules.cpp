// The portable rules of the platform seam: how each system opens a document, the
// folder-entry test of Windows, which open files a scan keeps, and the locale from the environment.
#include "util/platform.h"

#include <algorithm>
#include <stdexcept>

#include "const/client_const.h"
#include "const/util_const.h"
#include "log/log.h"
#include "util/path_text.h"

namespace tilvo::util {

namespace pc = path_const;
namespace uc = util_const;

// ---- Opening rules ----------------------------------------------------------------------------

void mac_open_file(const fs::path& path, const CommandRunner& run) {
    if (run({pc::CMD_MAC_OPEN, utf8_text(path)}) != 0) {
        (void)run({pc::CMD_MAC_OPEN, pc::CMD_MAC_OPEN_REVEAL, utf8_text(path)});
    }
}

void xdg_open_file(const fs::path& path, const CommandRunner& run) {
    const int status = run({pc::CMD_XDG_OPEN, utf8_text(path)});
    if (status != 0) {
        throw std::runtime_error(log::pct(pc::MSG_OPENER_STATUS, {pc::CMD_XDG_OPEN, std::to_string(status)}));
    }
}

// ---- Open-file filter -------------------------------------------------------------------------

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

OpenFileFilter OpenFileFilter::everything() {
    OpenFileFilter f;
    f.all_ = true;
    return f;
}

void OpenFileFilter::add_tree(std::string folder) {
    folder = without_trailing_slash(std::move(folder));
    if (folder.empty()) return;
    if (folder.back() != '/') folder += '/';
    if (std::find(trees_.begin(), trees_.end(), folder) == trees_.end()) trees_.push_back(std::move(folder));
}

void OpenFileFilter::add_folder(std::string folder) { folders_.insert(without_trailing_slash(std::move(folder))); }

void OpenFileFilter::add_file(std::string path) { files_.insert(std::move(path)); }

void OpenFileFilter::add_folder_test(std::function<bool(std::string_view folder)> test) { folder_test_ = std::move(test); }

bool OpenFileFilter::matches(std::string_view path) const {
    if (all_) return true;
    for (const auto& tree : trees_) {
        if (path.starts_with(tree)) return true;
    }
    if (!folders_.empty() || folder_test_) {
        const auto slash = path.rfind('/');
        if (slash != std::string_view::npos) {
            const std::string_view folder = path.substr(0, slash == 0 ? 1 : slash);
            if (folders_.count(folder) || (folder_test_ && folder_test_(folder))) return true;
        }
    }
    return !files_.empty() && files_.count(path) > 0;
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
