#pragma once
// The system's part of the folder rules (folders.cpp, posix/folders_posix.cpp,
// windows/folders_windows.cpp): the user's home folder when the environment names none,
// private folders, and removing a file. The rules themselves are in util/paths.h.
#include <filesystem>

namespace tilvo::platform {

namespace fs = std::filesystem;

// The home folder the system keeps for the user: the password database's entry (POSIX), the
// profile folder (Windows); empty when the system has none.
fs::path system_home();

// Creates one folder readable by its user only (0700; on Windows the profile's inherited
// access, which admits the user alone). Returns false when the folder already exists; throws
// fs::filesystem_error on another failure.
bool make_private_folder(const fs::path& p);

// Removes a file, never a folder; every error is ignored.
void remove_file(const fs::path& p) noexcept;

}  // namespace tilvo::platform
