#pragma once
// Files as the service opens them (posix/files_posix.cpp, windows/files_windows.cpp): C
// run-time descriptors (read, write, lseek and close work on them on every system), opened
// with the system's own name for the path (UTF-16 on Windows) and never inherited by the
// programs we start. On Windows every file is opened sharing reading, writing and deletion, so
// the user's programs can read a log, and a download or log can be renamed while it is open.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tilvo::platform {

namespace fs = std::filesystem;

// Opens `path` with open(2)'s flags (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC,
// O_APPEND) and, for a new file, `mode`. Returns -1 and sets errno on failure.
int open_file(const fs::path& path, int flags, unsigned mode = 0666);

// Creates `path`, which must not exist, readable and writable by its user only (0600 whatever
// the umask; on Windows the folder's inherited access). Returns -1 and sets errno on failure.
int create_private_file(const fs::path& path);

// Writes the whole buffer; throws std::system_error.
void write_all(int fd, std::string_view data);

// Makes the file's data durable (fsync). Returns false and sets errno on failure.
bool sync_file(int fd);

// Publishes a file written under a private name as `target`, unless `target` exists: `temp` is
// gone afterwards either way. Returns false when `target` exists (it is left as it is);
// throws std::system_error on another failure.
bool publish_new_file(const fs::path& temp, const fs::path& target);

// Puts the file `source` in place of `target` in one step, replacing `target` when it exists;
// `source` is gone afterwards. On Windows an existing target is replaced with ReplaceFileW,
// which succeeds while another program holds the target open sharing deletion; a target held
// open without that share refuses (a sharing violation) and both files stay as they were.
// Throws fs::filesystem_error; `source` then still holds its data.
void replace_file(const fs::path& source, const fs::path& target);

// Moves `source` to `target` in one step unless something exists at `target`. True when moved;
// false with `ec` clear when `target` exists (both stay as they were); false with `ec` set on
// another failure: std::errc::cross_device_link for another volume, std::errc::not_supported
// where the file system cannot refuse an existing target itself (the caller's own test must
// then stand guard), std::errc::device_or_resource_busy when another program holds `source`
// open and does not let it be moved (on Windows, a handle that does not share deletion; a
// POSIX rename never refuses an open file).
bool move_no_replace(const fs::path& source, const fs::path& target, std::error_code& ec);

// A read-write file without a name, removed by the system when closed (O_TMPFILE or an
// unlinked file in $TMPDIR or /tmp; a delete-on-close file in the user's temporary folder on
// Windows). Throws std::system_error.
int open_anonymous_file();

}  // namespace tilvo::platform
