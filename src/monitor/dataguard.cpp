#include "monitor/dataguard.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "const/client_const.h"
#include "const/monitor_const.h"
#include "const/path_const.h"
#include "log/log.h"
#include "platform/files.h"
#include "util/file_info.h"
#include "util/paths.h"
#include "util/platform.h"
#include "util/path_text.h"

namespace tilvo::monitor::dataguard {

namespace fs = std::filesystem;
namespace pc = tilvo::path_const;
namespace cc = tilvo::client_const;
using tilvo::client_const::CTX_UTIL;

namespace {

constexpr bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
static_assert(std::string_view(pc::RE_FILTERED_FILES_PATTERN).find("|(?:^__tv_upload_copy$)") != std::string_view::npos &&
                  std::string_view(monitor_const::UPLOAD_COPY_FILENAME) == "__tv_upload_copy",
              "the filter holds the upload copy");
static_assert(ends_with(pc::RE_FILTERED_FILES_PATTERN, "|(?:^__tv_edit_state(\\.tmp)?$)") &&
                  std::string_view(monitor_const::EDIT_STATE_FILENAME) == "__tv_edit_state" &&
                  std::string_view(monitor_const::EDIT_STATE_TEMP_SUFFIX) == ".tmp",
              "the last alternative of the filter is the edit folder's state file");

// A name pattern, compiled once for the process. A compiled pattern is read-only and shared by
// every thread; each match uses match data of its own.
class FilterPattern {
public:
    explicit FilterPattern(const char* pattern) {
        int code = 0;
        PCRE2_SIZE offset = 0;
        re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                            PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
        if (!re_) {
            PCRE2_UCHAR text[256];
            pcre2_get_error_message(code, text, sizeof text);
            throw std::logic_error(log::safe_format(
                pc::ERR_PATTERN_COMPILE, {{log::to_text(offset), reinterpret_cast<const char*>(text)}, {}}));
        }
    }
    ~FilterPattern() { pcre2_code_free(re_); }
    FilterPattern(const FilterPattern&) = delete;
    FilterPattern& operator=(const FilterPattern&) = delete;

    // Whether the pattern is found anywhere in `name` (names that are not UTF-8 are searched too).
    bool search(std::string_view name) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(re_, nullptr), &pcre2_match_data_free);
        if (!data) throw std::bad_alloc();
        const int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data.get(), nullptr);
        return rc >= 0;
    }

private:
    pcre2_code* re_ = nullptr;
};

const FilterPattern& filter_pattern() {
    static const FilterPattern pattern(pc::RE_FILTERED_FILES_PATTERN);
    return pattern;
}

const FilterPattern& recovery_pattern() {
    static const FilterPattern pattern(pc::RE_EDITOR_RECOVERY_PATTERN);
    return pattern;
}

// The choice of a free target name and the move are made under this lock, so two rescues of
// this process never pick the same name.
std::mutex& move_lock() {
    static std::mutex lock;
    return lock;
}

// Splits the last component at its last "."; leading dots of a name do not start an extension.
std::pair<std::string, std::string> split_extension(const std::string& path) {
    const std::size_t sep = path.find_last_of(fs::path::preferred_separator == '\\' ? "/\\" : "/");
    const std::size_t name_start = sep == std::string::npos ? 0 : sep + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < name_start) return {path, ""};
    for (std::size_t i = name_start; i < dot; ++i) {
        if (path[i] != '.') return {path.substr(0, dot), path.substr(dot)};
    }
    return {path, ""};  // only dots before the last one: no extension
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Copies `src` to `dst` unless something exists there (then false); a failed copy leaves no
// partial target. Other failures throw fs::filesystem_error.
bool copy_no_replace(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists) return false;
    if (ec) {
        std::error_code ignored;
        fs::remove(dst, ignored);
        throw fs::filesystem_error(pc::ERR_RENAME, src, dst, ec);
    }
    return true;
}

// Copy and delete, for a target on another volume. False when the target exists; a failed
// copy leaves no partial target, and a source that cannot be removed takes its copy back, so
// the file is either moved or where it was.
bool copy_then_remove(const fs::path& src, const fs::path& dst) {
    if (!copy_no_replace(src, dst)) return false;
    std::error_code ec;
    std::error_code ignored;
    fs::last_write_time(dst, fs::last_write_time(src, ignored), ignored);
    fs::remove(src, ec);
    if (ec) {
        fs::remove(dst, ignored);
        throw fs::filesystem_error(pc::ERR_REMOVE_SOURCE, src, dst, ec);
    }
    return true;
}

// Moves `src` to `dst` unless something exists there (then false); other failures throw
// fs::filesystem_error.
bool move_no_replace(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    if (platform::move_no_replace(src, dst, ec)) return true;
    if (!ec) return false;
    if (ec == std::errc::cross_device_link) return copy_then_remove(src, dst);
    if (ec != std::errc::not_supported) throw fs::filesystem_error(pc::ERR_RENAME, src, dst, ec);
    // The file system cannot refuse an existing target itself: the test under the lock stands guard.
    fs::rename(src, dst, ec);
    if (!ec) return true;
    if (ec == std::errc::cross_device_link) return copy_then_remove(src, dst);
    throw fs::filesystem_error(pc::ERR_RENAME, src, dst, ec);
}

// Whether `target` names something below the user's folder of the rescue folder `root`.
bool inside_rescue_folder(const fs::path& root, const fs::path& target) {
    const fs::path rel = target.lexically_normal().lexically_relative(root.lexically_normal());
    int depth = 0;
    for (const auto& part : rel) {
        if (part == ".." || part == "." || part.empty()) return false;
        ++depth;
    }
    return depth >= 2 && !rel.has_root_path();
}

// The base name as UTF-8 text, the form the pattern is searched in (a Windows name that has no
// UTF-8 form is searched in its lossy text: it is never one of the names the filter means).
std::string base_name(const fs::path& p) { return util::lossy_utf8_text(p.filename()); }

bool is_readme(const std::string& name) { return name == cc::README_FILENAME || name == cc::ALT_README_FILENAME; }

}  // namespace

fs::path move_failed_uploads_location() {
    const fs::path home = util::folder_layout(util::current_system(), util::read_env, util::is_folder).home;
    return home / cc::MOVE_FAILED_UPLOADS_DESKTOP / cc::MOVE_FAILED_UPLOADS_FOLDER;
}

std::string safe_path_component(std::string_view text) {
    if (text == "." || text == "..") return std::string(1, pc::SAFE_COMPONENT_REPLACEMENT);
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || c == '/' || c == '\\') c = pc::SAFE_COMPONENT_REPLACEMENT;
    }
    return out;
}

bool is_temporary_file(const fs::path& local_path, bool verbose) {
    std::optional<std::string> reason;
    if (filter_pattern().search(base_name(local_path))) {
        reason = pc::REASON_FILTERED;
    } else {
        util::OsInterface& system = util::os();
        if (system.system() == util::System::windows) {
            reason = _win_is_temporary_file(local_path, system.file_attributes(local_path));
        } else {
            reason = _mac_is_temporary_file(local_path);
        }
    }
    if (reason && verbose) {
        log::info(pc::MSG_TEMPORARY_DETECTED, CTX_UTIL, log::arg("path", local_path), log::arg("reason", *reason));
    }
    return reason.has_value();
}

bool is_editor_recovery_file(const fs::path& local_path) { return recovery_pattern().search(base_name(local_path)); }

namespace {

// Calls `visit` with every entry below `local_dir` that is not a folder, until it returns false.
// Entries that cannot be read are passed over; a folder that cannot be listed visits nothing.
template <typename Visit>
void for_each_entry_below(const fs::path& local_dir, Visit visit) {
    std::error_code ec;
    fs::recursive_directory_iterator it(local_dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        if (!visit(*it)) return;
    }
}

bool is_regular(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec);
}

}  // namespace

std::vector<fs::path> find_editor_recovery_files(const fs::path& local_dir) {
    std::vector<fs::path> out;
    for_each_entry_below(local_dir, [&](const fs::directory_entry& entry) {
        if (is_regular(entry) && is_editor_recovery_file(entry.path())) out.push_back(entry.path());
        return true;
    });
    return out;
}

std::optional<fs::path> find_file_held_open(const fs::path& local_dir) {
    std::optional<fs::path> held;
    for_each_entry_below(local_dir, [&](const fs::directory_entry& entry) {
        if (is_regular(entry) && util::is_locked(entry.path())) held = entry.path();
        return !held;
    });
    return held;
}

std::vector<fs::path> find_non_temp_files(const fs::path& local_dir, bool verbose) {
    std::vector<fs::path> out;
    for_each_entry_below(local_dir, [&](const fs::directory_entry& entry) {
        const fs::path& p = entry.path();
        if (!is_temporary_file(p, verbose) && !is_readme(base_name(p))) out.push_back(p);
        return true;
    });
    return out;
}

fs::path _get_desktop_location(const std::string& user_domain, const fs::path& /*local_file_path*/,
                               const std::string& fs_path) {
    fs::path target = move_failed_uploads_location() / util::path_from_utf8(safe_path_component(user_domain));
    std::size_t start = 0;
    while (start <= fs_path.size()) {
        std::size_t end = fs_path.find('/', start);
        if (end == std::string::npos) end = fs_path.size();
        const std::string_view segment = std::string_view(fs_path).substr(start, end - start);
        if (!segment.empty() && segment != "." && segment != "..") target /= util::path_from_utf8(safe_path_component(segment));
        start = end + 1;
    }
    return target.lexically_normal();
}

namespace {

// Places the file at its rescue target (a numbered name when the target exists), moving it or
// leaving it where it is and placing a copy; a move that the system refuses because a program
// holds the file open becomes a copy.
Placed place_on_desktop(const std::string& user_domain, const fs::path& local_file_path, const std::string& fs_path,
                        bool keep_source) {
    fs::path target;
    try {
        target = _get_desktop_location(user_domain, local_file_path, fs_path);
        log::info(keep_source ? pc::MSG_COPYING_TO_DESKTOP : pc::MSG_MOVING_TO_DESKTOP, CTX_UTIL, local_file_path,
                  target);
        if (!inside_rescue_folder(move_failed_uploads_location(), target)) {
            log::warn(pc::MSG_CANNOT_MOVE, CTX_UTIL, local_file_path, target, pc::ERR_TARGET_OUTSIDE);
            return Placed::none;
        }
        const fs::path folder = target.parent_path();
        try {
            util::make_private_dirs(folder);
        } catch (const fs::filesystem_error& e) {
            log::error(pc::MSG_CANNOT_CREATE_FOLDER, CTX_UTIL, log::arg("path", folder), log::arg("ex", e.code().message()));
        }
        std::lock_guard<std::mutex> guard(move_lock());
        int n = 1;
        for (;;) {
            // A target that appears meanwhile (another process) is skipped like one that existed.
            while (exists_no_follow(target)) {
                auto [stem, extension] = split_extension(util::utf8_text(target));
                target = util::path_from_utf8(stem + pc::RESCUE_NUMBER_SEPARATOR + std::to_string(n) + extension);
                log::info(pc::MSG_TARGET_EXISTS, CTX_UTIL, target.filename());
                ++n;
            }
            if (keep_source) {
                if (copy_no_replace(local_file_path, target)) return Placed::copied;
                continue;
            }
            try {
                if (move_no_replace(local_file_path, target)) return Placed::moved;
            } catch (const fs::filesystem_error& e) {
                if (e.code() != std::errc::device_or_resource_busy) throw;
                // Held open: its bytes are kept by a copy, and the file stays for its program.
                log::info(pc::MSG_MOVE_REFUSED_COPYING, CTX_UTIL, local_file_path, target);
                keep_source = true;
            }
        }
    } catch (const std::system_error& e) {  // fs::filesystem_error included
        log::warn(pc::MSG_CANNOT_MOVE, CTX_UTIL, local_file_path, target, e.code().message());
        return Placed::none;
    } catch (...) {
        log::exception(pc::MSG_CANNOT_MOVE_UNEXPECTED, CTX_UTIL, local_file_path, target);
        return Placed::none;
    }
}

}  // namespace

Placed rescue_to_desktop(const std::string& user_domain, const fs::path& local_file_path, const std::string& fs_path) {
    return place_on_desktop(user_domain, local_file_path, fs_path, false);
}

bool move_to_desktop(const std::string& user_domain, const fs::path& local_file_path, const std::string& fs_path) {
    return rescue_to_desktop(user_domain, local_file_path, fs_path) == Placed::moved;
}

bool copy_to_desktop(const std::string& user_domain, const fs::path& local_file_path, const std::string& fs_path) {
    return place_on_desktop(user_domain, local_file_path, fs_path, true) == Placed::copied;
}

}  // namespace tilvo::monitor::dataguard
