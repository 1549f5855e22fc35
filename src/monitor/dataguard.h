#pragma once
// The temporary-file filter and the rescue of files to the Desktop folder.
//
// Everything here runs on the monitor thread and on the thread of the start-up sweep or the
// quit check; the choice of a free target name and the move happen under one process-wide lock.
#include <filesystem>
#include <string>
#include <vector>

namespace tilvo::monitor::dataguard {

// Whether a file is one that applications write beside a document (by name; on Windows by
// its attributes; elsewhere a symbolic link). Logs the reason when `verbose`.
bool is_temporary_file(const std::filesystem::path& local_path, bool verbose = true);

// The full paths of the files to rescue in a folder tree: neither temporary nor the readme.
// A missing folder gives an empty list.
std::vector<std::filesystem::path> find_non_temp_files(const std::filesystem::path& local_dir, bool verbose = true);

// The first-choice rescue target of a file standing for server path `fs_path`.
std::filesystem::path _get_desktop_location(const std::string& user_domain, const std::filesystem::path& local_file_path,
                                            const std::string& fs_path);

// Moves the file to its rescue target (a numbered name when the target exists); true when moved.
bool move_to_desktop(const std::string& user_domain, const std::filesystem::path& local_file_path,
                     const std::string& fs_path);

}  // namespace tilvo::monitor::dataguard
