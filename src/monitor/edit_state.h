#pragma once
// The state file of an edit folder: what the folder holds without its database row. It names
// the document, its server path and its user (so that a rescue lands in the user's folder of the
// Desktop rescue folder), and the checksum of the content known to be on the server (the
// download, then each upload). With it, a folder that no row owns (the service ended between a
// new edit taking over the row of an earlier one and the earlier copy's handling, or during a
// download) can be handled at the next start: an unchanged document is removed, a changed one is
// rescued.
//
// The file is written whole under a temporary name and renamed into place; both names are
// filtered as temporary files, so the state file is never uploaded or rescued.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tilvo::monitor {

struct EditState {
    std::string document;  // base name of the local copy in the folder
    std::string fs_path;   // path on the file server
    std::string username;
    std::string domain;    // first label of the server's host name
    std::string checksum;  // SHA-224 of the content known to be on the server, "" when unknown
    bool operator==(const EditState&) const = default;
};

// The state file of `folder`.
std::filesystem::path edit_state_path(const std::filesystem::path& folder);
// Writes the state file (owner-only). Throws std::filesystem::filesystem_error.
void write_edit_state(const std::filesystem::path& folder, const EditState& state);
// The state file of `folder`; absent when it is missing or cannot be read as one.
std::optional<EditState> read_edit_state(const std::filesystem::path& folder);
// After an upload: the state file of the document's folder takes the new checksum. A failure is
// logged; the row still tracks the copy.
void update_edit_state_checksum(const std::filesystem::path& document, const std::string& checksum);

// What one sweep of unowned edit folders did.
struct UnownedSweep {
    std::size_t removed = 0;   // folders removed (unchanged copies, partial downloads)
    std::size_t rescued = 0;   // documents rescued to the Desktop rescue folder
    std::size_t kept = 0;      // folders left for later (a file held open, a failed rescue)
};

// Handles every folder of the temporary folder whose path is not in `owned` (the folders of the
// file rows): a folder where some file is held open is left for a later sweep; otherwise a
// changed document (or any file that is not temporary) is rescued with a notice, an unchanged
// document and the partial download are removed, and the folder goes once nothing in it needs
// keeping. Only `with_downloads` (at start-up, when no edit can be in progress) takes folders
// without a state file (downloads that never finished) and folders whose state file is younger
// than UNOWNED_MIN_AGE (an edit between its state file and its row). Never throws.
UnownedSweep sweep_unowned_folders(const std::set<std::string>& owned, bool with_downloads);

}  // namespace tilvo::monitor
