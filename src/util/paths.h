#pragma once
// Application folders: where the service keeps its configuration, logs, database and downloads.
//
// The folder rules of the three systems are pure functions of their inputs (environment values
// and an "is a folder" test) so that every rule is tested on Linux; the running build uses the
// rule of its own system (the functions below that touch the disk are defined in the platform
// library, src/platform/folders.cpp). Folders the service creates are private (0700).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "const/path_const.h"

namespace tilvo::util {

namespace fs = std::filesystem;

enum class System { windows, mac, other };

// The system the running build follows.
System current_system();

// Reads one environment variable; absent when unset.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;
// Whether a path is an existing folder.
using IsFolder = std::function<bool(const fs::path&)>;

// The real environment and file system.
std::optional<std::string> read_env(const std::string& name);
bool is_folder(const fs::path& p);

// Where each folder and file of the service lies on one system.
struct FolderLayout {
    fs::path home;
    fs::path config_dir;
    fs::path log_folder;
    fs::path temp_folder;
    fs::path db_path;
    fs::path config_file;
    fs::path done_install_marker;
};

// Windows home: the first non-empty of USERPROFILE and HOME (empty when neither is set).
fs::path windows_home(const EnvReader& env);
// The home folder of the other systems: HOME (empty when unset; the running service then takes
// the one the system keeps for the user, platform/folders.h).
fs::path posix_home(const EnvReader& env);

// The layout of `system`, computed from the environment and the folder test only.
FolderLayout folder_layout(System system, const EnvReader& env, const IsFolder& is_folder);

// Creates a folder and its missing parents, each new one 0700; existing ones are left as
// they are. Throws fs::filesystem_error when a folder cannot be created.
void make_private_dirs(const fs::path& p);

// The configuration folder, created (with its parents) when it is not a folder and
// `create_if_not_exists` holds.
fs::path get_config_dir(bool create_if_not_exists = true);
fs::path get_log_folder();   // created when missing
fs::path get_temp_folder();  // created when missing
fs::path temp_folder_path();  // the same path; creates nothing
fs::path get_db_path();      // creates the configuration folder, not the file
fs::path get_config_file();  // configuration folder / "config.txt"; creates nothing

// The process's command-line arguments; main calls this first.
void set_process_args(int argc, char** argv);

// True when this start follows an installation: the marker file of the configuration folder
// exists (it is removed, a failure to remove ignored), or the arguments hold "--done-install".
bool is_done_installation();

// `size` characters drawn uniformly and independently from `chars` (not for secrets).
std::string get_random_string(std::size_t size = path_const::RANDOM_STRING_SIZE,
                              std::string_view chars = path_const::RANDOM_STRING_CHARS);

// Removes a file; every file-system error (a missing file included) is ignored.
void silent_remove(const fs::path& p) noexcept;

}  // namespace tilvo::util
