#pragma once
// The temporary-file filter and the rescue of files to the Desktop folder.
//
// Everything here runs on the monitor thread and on the thread of the start-up sweep or the
// quit check; the choice of a free target name and the move happen under one process-wide lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/platform.h"

namespace tilvo::monitor::dataguard {

// Whether a file is one that applications write beside a document (by name; on Windows by
// its attributes; elsewhere a symbolic link). Logs the reason when `verbose`.
bool is_temporary_file(const std::filesystem::path& local_path, bool verbose = true);

// The full paths of the files to rescue in a folder tree: neither temporary nor the readme.
// A missing folder gives an empty list.
std::vector<std::filesystem::path> find_non_temp_files(const std::filesystem::path& local_dir, bool verbose = true);

// Whether a (temporary) file is one in which an editor keeps the user's unsaved text: a swap or
// auto-save file (path_const::RE_EDITOR_RECOVERY_PATTERN).
bool is_editor_recovery_file(const std::filesystem::path& local_path);
// The recovery files in a folder tree (regular files only); a missing folder gives none.
std::vector<std::filesystem::path> find_editor_recovery_files(const std::filesystem::path& local_dir);

// A file of the folder tree that some process holds open; nothing when there is none.
std::optional<std::filesystem::path> find_file_held_open(const std::filesystem::path& local_dir);

// The first-choice rescue target of a file standing for server path `fs_path`.
std::filesystem::path _get_desktop_location(const std::string& user_domain, const std::filesystem::path& local_file_path,
                                            const std::string& fs_path);

// What a rescue did with the file: nothing (it failed), moved it away, or placed a copy and
// left it where it is.
enum class Placed { none, moved, copied };

// Moves the file to its rescue target (a numbered name when the target exists). A file that
// the system will not let go because a program holds it open (Windows: a handle that does
// not share deletion) is copied there instead and stays: Placed::copied.
Placed rescue_to_desktop(const std::string& user_domain, const std::filesystem::path& local_file_path,
                         const std::string& fs_path);

// The same, true only when the file was moved.
bool move_to_desktop(const std::string& user_domain, const std::filesystem::path& local_file_path,
                     const std::string& fs_path);

// Copies the file to its rescue target the same way, leaving it in place (a file still held
// open by its application); true when copied.
bool copy_to_desktop(const std::string& user_domain, const std::filesystem::path& local_file_path,
                     const std::string& fs_path);

// The rescue folder: the home folder, "Desktop", "Pelnor Tilvo Failed Uploads" (read at each call,
// so it follows HOME).
std::filesystem::path move_failed_uploads_location();

// Outside text as one path component: a separator ("/" or "\\"), a NUL or a control character
// becomes "_", and a whole "." or ".." becomes "_".
std::string safe_path_component(std::string_view text);

// ---- Platform tests (pure functions of their inputs, so each is tested on every system) ---------
// They live in dataguard_platform.cpp, which needs no regular-expression library.
// What reading a file's attributes on Windows gave: the attribute bits, or the error text.
using WinAttributes = util::FileAttributes;
// The Windows rule: the reason the file counts as temporary ("File attributes: {0}") when any
// bit of WIN_TMP_ATTR_MASK is set. A failed read logs a warning and counts as not temporary.
std::optional<std::string> _win_is_temporary_file(const std::filesystem::path& local_path, const WinAttributes& attributes);
// The macOS and Linux rule: a symbolic link is temporary ("File is symlink").
std::optional<std::string> _mac_is_temporary_file(const std::filesystem::path& local_path);

}  // namespace tilvo::monitor::dataguard
