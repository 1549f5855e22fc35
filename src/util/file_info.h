#pragma once
// File inspection: sanitised status, checksums, copies that checksum, time and path texts,
// opening a document and telling whether an application holds it open.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "const/path_const.h"

namespace tilvo::util {

namespace fs = std::filesystem;

// The ten fields of a file's status, in the order of path_const::STAT_ATTRS. The fields drop
// the "st_" prefix because <sys/stat.h> defines st_atime, st_mtime and st_ctime as macros.
// Times are whole seconds since the epoch and never below 1.
struct sanitized_stat_tuple {
    std::uint64_t mode = 0;   // st_mode: type and permission bits
    std::uint64_t ino = 0;    // st_ino
    std::uint64_t dev = 0;    // st_dev
    std::uint64_t nlink = 0;  // st_nlink
    std::uint64_t uid = 0;    // st_id: owner's user id
    std::uint64_t gid = 0;    // st_gid
    std::int64_t size = 0;    // st_size, bytes
    std::int64_t atime = 0;   // st_atime
    std::int64_t mtime = 0;   // st_mtime
    std::int64_t ctime = 0;   // st_ctime: status change (creation time on Windows)
    // The same two times in nanoseconds since the epoch, as fine as the file system keeps them
    // (0 where the system gives none). Whole seconds cannot tell two saves of one second apart.
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    // The last change of the file's content or status in nanoseconds (st_ctime on POSIX; on
    // Windows, where ctime is the creation, the file's own change time); 0 where unknown.
    std::int64_t change_ns = 0;

    bool operator==(const sanitized_stat_tuple&) const = default;
};

// Status of `path` (symbolic links followed), times as whole seconds. A time below 1 is
// replaced by the current time (one "Fixing {0} for {1}" info line each) and, when any was,
// the times are written back through os().write_times (access and modification times; on
// Windows a regular file's creation time too). Throws fs::filesystem_error.
sanitized_stat_tuple sanitized_stat(const fs::path& path);

// st_mtime of sanitized_stat(localpath).
std::int64_t get_lastmtime(const fs::path& localpath);

// `bytes` as lower-case hex digits, two for each byte.
std::string hex_text(const unsigned char* bytes, std::size_t count);

// SHA-224 of the file as 56 lower-case hex digits, read 131072 bytes at a time; "" when the
// file cannot be opened or read. Never throws.
std::string get_checksum(const fs::path& localpath);

// Copies `fsrc` to `fdst` in chunks of `length` bytes and returns the hex digest (a fresh
// `digest`, an OpenSSL digest name, default SHA-224) of the bytes copied. Throws
// std::runtime_error on a read or write failure (a stream error or an unknown digest).
std::string copyfileobj2(std::istream& fsrc, std::ostream& fdst,
                         std::size_t length = path_const::CHECKSUM_BUFFER_SIZE,
                         std::string_view digest = path_const::CHECKSUM_DIGEST);

// Copies the file `src` to `dst` (replaced when it exists) with copyfileobj2 and returns the
// SHA-224 of the bytes copied. Throws fs::filesystem_error when a file cannot be opened,
// std::runtime_error on a read or write failure.
std::string copy_file_checksum(const fs::path& src, const fs::path& dst);

// Absent when `tm` is absent or 0; otherwise the UTC time as "%Y-%m-%d %H:%M:%S.%f"
// (six digits of microseconds, also when there is no fraction).
std::optional<std::string> timestamp_to_str(std::optional<double> tm);

// Lower case of a text, code point by code point (bytes that are not valid UTF-8 only have
// their ASCII letters lowered). The form of paths in the open-file set.
std::string lower_text(std::string_view text);
// The same into `out` (replaced): a buffer reused across calls allocates only to grow.
void lower_text_into(std::string_view text, std::string& out);

// The comparison form of a path: Unicode NFC, then lower case.
std::string canonical_path(std::string_view path);

// Opens the file in the user's default application (on Linux: runs the "xdg-open" found
// through PATH with the path as its only argument and waits; its status is ignored).
// Throws std::system_error when the opener cannot be started.
void open_file(const fs::path& filepath);

// Whether some application holds the file open, through the process-wide Platform object
// (created on first use with the 10-second time-out). An answer can be up to 10 s old.
bool is_locked(const fs::path& fpath);
// The same from a look taken now (a fresh scan of open files where answers come from one), for
// decisions that remove a copy an application may just have opened. Costs a full scan.
bool is_locked_now(const fs::path& fpath);

}  // namespace tilvo::util
