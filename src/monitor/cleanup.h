#pragma once
// The start-up sweep and the quit check: one pass over every file row of the state database.
//
// Runs on the start-up thread before the registry exists, and at quit on an HTTP worker thread
// (or the tray's) while the monitor keeps running; the database lock serialises their row
// operations and the rescue lock their moves to the Desktop folder. No server call is made.
#include <string>
#include <vector>

namespace tilvo::monitor {

// Builds a record of each row (not linked to its user: no client, but the user's name and
// domain, so that rescued files land in the user's rescue folder), observes its local copy
// once and:
// - an open or changed copy: its name is listed, row and copy stay;
// - a closed, unchanged copy that is already uploaded, or older than "file_delete_max_timeout":
//   the copy and its edit folder are deleted (stray files rescued first) and the row deleted;
//   when that deletion cannot complete (the copy changed at the last moment, a removal or a
//   rescue failed), the row stays, so the edit is taken up again rather than forgotten;
// - anything else stays for the monitor.
// Then the edit folders that no row owns are handled (sweep_unowned_folders, monitor/edit_state.h);
// folders without a state file only `at_startup`.
// Returns the base names of the listed copies, in row order. A single row's failure is logged
// ("Cannot cleanup stale file: {0}"); errors of the row listing and of the observation
// propagate.
std::vector<std::string> cleanup(bool at_startup = false);

}  // namespace tilvo::monitor
