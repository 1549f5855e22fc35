// The folders of the running service: the rules of util/paths.h over the real environment, with
// the system's home folder where the environment names none, and the local configuration read
// from that folder once per process.
#include "platform/folders.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "const/path_const.h"
#include "util/config.h"
#include "util/paths.h"
#include "util/path_text.h"

namespace tilvo::util {

namespace pc = path_const;

namespace {

FolderLayout current_layout() {
    FolderLayout layout = folder_layout(current_system(), read_env, is_folder);
    if (!layout.home.empty()) return layout;
    // Neither variable names a home: the one the system keeps for the user.
    const std::string home = util::utf8_text(platform::system_home());
    const EnvReader env = [&home](const std::string& name) -> std::optional<std::string> {
        if (name == pc::ENV_HOME || name == pc::ENV_USERPROFILE) return home;
        return read_env(name);
    };
    return folder_layout(current_system(), env, is_folder);
}

}  // namespace

void make_private_dirs(const fs::path& p) {
    if (p.empty() || is_folder(p)) return;
    const fs::path parent = p.parent_path();
    if (!parent.empty() && parent != p) make_private_dirs(parent);
    if (!platform::make_private_folder(p) && !is_folder(p)) {
        throw fs::filesystem_error("cannot create folder", p, std::make_error_code(std::errc::file_exists));
    }
}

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

void silent_remove(const fs::path& p) noexcept { platform::remove_file(p); }

namespace {

std::mutex g_config_mutex;
std::atomic<const LocalConfig*> g_config{nullptr};
// Every map handed out stays alive until exit: a reset for tests must not leave a caller's
// reference dangling.
std::vector<std::unique_ptr<LocalConfig>>& config_store() {
    static auto* store = new std::vector<std::unique_ptr<LocalConfig>>();
    return *store;
}

}  // namespace

const LocalConfig& get_local_config() {
    if (const LocalConfig* c = g_config.load(std::memory_order_acquire)) return *c;
    std::lock_guard<std::mutex> guard(g_config_mutex);
    if (const LocalConfig* c = g_config.load(std::memory_order_acquire)) return *c;
    auto config = std::make_unique<LocalConfig>(read_local_config(get_config_file()));
    const LocalConfig* raw = config.get();
    config_store().push_back(std::move(config));
    g_config.store(raw, std::memory_order_release);
    return *raw;
}

void reset_local_config_for_tests() {
    std::lock_guard<std::mutex> guard(g_config_mutex);
    g_config.store(nullptr, std::memory_order_release);
}

}  // namespace tilvo::util
