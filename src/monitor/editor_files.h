#pragma once
// The files that editors keep beside a document: who owns a swap or lock file, whether a
// recovery file outlived its editor, and whether an editor that keeps no descriptor on the
// document still has it (its swap or lock file says so).
//
// Used by the monitor thread, and by the start-up sweep and the quit check on records of their
// own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilvo::monitor::editor_files {

// The owner recorded in a vim swap file or a nano lock file.
struct Owner {
    std::int64_t pid = 0;
    std::string host;
    bool operator==(const Owner&) const = default;
};

// The recorded owner; nothing when the file is not of that kind, is unreadable or records no
// process id.
std::optional<Owner> read_owner(const std::filesystem::path& file);

// Whether the owner still edits: it runs on this host, its process exists, and that process
// started before `file` last changed (so it is not a later process that took the same id).
bool owner_alive(const Owner& owner, const std::filesystem::path& file);

// Whether a recovery file (swap or auto-save file, dataguard::is_editor_recovery_file) was left
// behind by its editor: with an owner recorded, the owner is no longer alive; without one, no
// process holds it and it has not changed for EDITOR_FILE_ORPHAN_AGE seconds.
bool is_orphaned(const std::filesystem::path& file);

// The session of an editor that keeps no descriptor on the document: a vim swap file or a nano
// lock file of the document whose owner is alive or that a process holds open, or the office
// suite's lock file while one of its processes holds the document or that file, or a process of
// a command-line program (Mousepad, gedit) that names the document. The files, and the process
// table for such a program, are looked at again only when the open tracker reports events in
// the folder (or every time when it does not watch the folder); owners and programs already
// found are checked at every call.
//
// The session keeps no path of its own: it is handed the document's path (a record's local
// path) at every call, always the same one, and derives the folder and the candidate files from
// it when it looks.
class EditorSession {
public:
    bool active(std::string_view document);
    // The same with the open tracker's count for the document's folder already read
    // (util::FolderEvents; nullopt when it does not follow the folder), at `now` when given
    // (a time the caller has just read).
    bool active(std::string_view document, std::optional<std::uint64_t> changes,
                std::optional<double> now = std::nullopt);

private:
    enum class Kind { swap, office_lock };
    struct Found {
        std::filesystem::path path;
        Kind kind;
        std::optional<Owner> owner;
        bool owner_valid = false;  // recorded on this host by a process that existed then
    };
    // What the looks found, made when one finds something and dropped when nothing is left:
    // most documents have no swap or lock file beside them and no program naming them.
    struct Findings {
        std::vector<Found> files;
        std::optional<std::int64_t> program_pid;  // a command-line program naming the document
    };
    void look(std::string_view document);
    Findings& findings();
    void drop_if_empty();

    std::unique_ptr<Findings> found_;
    // The open tracker's count at the last look; 0: no look yet, or the folder was not followed
    // (a count the tracker gives is never 0).
    std::uint64_t seen_changes_ = 0;
    double discover_until_ = 0;  // the process table is searched until then
};

}  // namespace tilvo::monitor::editor_files
