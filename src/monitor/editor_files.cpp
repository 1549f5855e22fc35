#include "monitor/editor_files.h"

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "const/monitor_const.h"
#include "util/clock.h"
#include "util/file_info.h"
#include "util/platform.h"
#include "platform/processes.h"
#include "util/path_text.h"

namespace tilvo::monitor::editor_files {

namespace fs = std::filesystem;
namespace mc = tilvo::monitor_const;

namespace {

// The last change of a file in wall-clock seconds (whole); nothing when it cannot be read.
std::optional<double> changed_at(const fs::path& file) {
    try {
        return static_cast<double>(util::sanitized_stat(file).mtime);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_present(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// A path from a command-line argument: as it stands, or a file URI with its %XX escapes undone.
std::string argument_path(const std::string& arg) {
    const std::string prefix = mc::FILE_URI_PREFIX;
    if (arg.compare(0, prefix.size(), prefix) != 0) return arg;
    std::string out;
    for (std::size_t i = prefix.size(); i < arg.size(); ++i) {
        if (arg[i] == '%' && i + 2 < arg.size() && std::isxdigit(static_cast<unsigned char>(arg[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(arg[i + 2]))) {
            out += static_cast<char>(std::stoi(arg.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += arg[i];
        }
    }
    return out;
}

// Whether a command line names the document (an argument after the program's own name).
bool names_document(const std::vector<std::string>& args, std::string_view document) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (argument_path(args[i]) == document) return true;
    }
    return false;
}

// The processes of the command-line programs, read at most once per COMMAND_LINE_SCAN_INTERVAL
// for every record of the process (the monitor's, the sweep's and the quit check's).
std::vector<util::ProgramProcess> command_line_programs() {
    static std::mutex lock;
    static std::optional<double> read_at;
    static std::vector<util::ProgramProcess> cached;
    std::lock_guard<std::mutex> guard(lock);
    const double now = util::clock().now();
    if (!read_at || now - *read_at >= mc::COMMAND_LINE_SCAN_INTERVAL || now < *read_at) {
        cached = util::program_processes(
            std::vector<std::string>(std::begin(mc::COMMAND_LINE_PROGRAMS), std::end(mc::COMMAND_LINE_PROGRAMS)));
        read_at = now;
    }
    return cached;
}

}  // namespace

std::optional<Owner> read_owner(const fs::path& file) {
    std::array<char, mc::SWAP_HOST_OFFSET + mc::SWAP_HOST_SIZE> head{};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return std::nullopt;
    if (std::memcmp(head.data(), mc::SWAP_MAGIC, std::strlen(mc::SWAP_MAGIC)) != 0) return std::nullopt;
    std::int64_t pid = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        pid |= static_cast<std::int64_t>(static_cast<unsigned char>(head[mc::SWAP_PID_OFFSET + i])) << (8 * i);
    }
    if (pid <= 0) return std::nullopt;
    const char* host = head.data() + mc::SWAP_HOST_OFFSET;
    return Owner{pid, std::string(host, ::strnlen(host, mc::SWAP_HOST_SIZE))};
}

bool owner_alive(const Owner& owner, const fs::path& file) {
    const std::string here = util::host_name().substr(0, mc::SWAP_HOST_SIZE);
    if (owner.host != here || !util::process_alive(owner.pid)) return false;
    const auto started = util::process_start_time(owner.pid);
    const auto changed = changed_at(file);
    // The change time is in whole seconds: a process started after the second of the file's
    // last change cannot have written it.
    return !started || !changed || *started < *changed + 1;
}

bool is_orphaned(const fs::path& file) {
    if (const auto owner = read_owner(file)) return !owner_alive(*owner, file);
    if (util::is_locked(file)) return false;
    const auto changed = changed_at(file);
    return changed && util::clock().now() - *changed > mc::EDITOR_FILE_ORPHAN_AGE;
}

EditorSession::Findings& EditorSession::findings() {
    if (!found_) found_ = std::make_unique<Findings>();
    return *found_;
}

void EditorSession::drop_if_empty() {
    if (found_ && found_->files.empty() && !found_->program_pid) found_.reset();
}

void EditorSession::look(std::string_view document_text) {
    if (found_) found_->files.clear();
    const fs::path document = util::path_from_utf8(document_text);
    const fs::path folder = document.parent_path();
    const std::string name = util::utf8_text(document.filename());
    const auto consider = [&](const fs::path& path, Kind kind) {
        if (!is_present(path)) return;
        Found f{path, kind, std::nullopt, false};
        if (kind == Kind::swap) {
            f.owner = read_owner(path);
            f.owner_valid = f.owner && owner_alive(*f.owner, path);
        }
        findings().files.push_back(std::move(f));
    };
    for (const char* suffix : mc::SWAP_SUFFIXES) {
        consider(folder / util::path_from_utf8(mc::SWAP_PREFIX + name + suffix), Kind::swap);
    }
    consider(folder / util::path_from_utf8(mc::OFFICE_LOCK_PREFIX + name + mc::OFFICE_LOCK_SUFFIX), Kind::office_lock);
    drop_if_empty();
}

bool EditorSession::active(std::string_view document) {
    return active(document, util::platform_obj().folder_changes(util::path_from_utf8(util::folder_text(document))));
}

bool EditorSession::active(std::string_view document, std::optional<std::uint64_t> changes, std::optional<double> at) {
    const bool look_again = !changes || *changes == 0 || *changes != seen_changes_;
    if (look_again) {
        look(document);
        seen_changes_ = changes.value_or(0);
    }
    // A program found naming the document is followed by its id; the process table is read
    // only to find one, when the folder shows activity (the program reads the document).
    if (found_ && found_->program_pid) {
        const auto args = util::process_arguments(*found_->program_pid);
        if (args && names_document(*args, document)) return true;
        found_->program_pid.reset();
        drop_if_empty();
    }
    // The process table is shared for COMMAND_LINE_SCAN_INTERVAL: one read before the program
    // started may be reused, so the search goes on a little after the activity.
    const double now = at ? *at : util::clock().now();
    if (look_again) discover_until_ = now + 2 * mc::COMMAND_LINE_SCAN_INTERVAL;
    if (now <= discover_until_) {
        for (const auto& p : command_line_programs()) {
            if (names_document(p.args, document)) {
                findings().program_pid = p.pid;
                return true;
            }
        }
    }
    if (!found_) return false;
    for (const auto& f : found_->files) {
        if (f.kind == Kind::swap) {
            if (f.owner_valid && util::process_alive(f.owner->pid)) return true;
            if (!f.owner && util::is_locked(f.path)) return true;
        } else {
            const std::vector<std::string> programs(std::begin(mc::OFFICE_PROGRAMS), std::end(mc::OFFICE_PROGRAMS));
            if (util::program_holds(programs, {util::path_from_utf8(document), f.path})) return true;
        }
    }
    return false;
}

}  // namespace tilvo::monitor::editor_files
