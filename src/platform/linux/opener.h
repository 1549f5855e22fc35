#pragma once
// Starting a document's opener so that it, and the application it starts, belong to the user's
// session and not to the service: a stop, restart or crash of the service never takes the
// user's editor with it.
//
// Under a systemd user manager the opener runs as a transient service of the manager (its own
// control group, none of the service's sandbox). Without a manager, or when the manager refuses,
// it is started by a double fork in a session of its own, re-parented away from the service.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tilvo::util {

namespace fs = std::filesystem;

// The executable `name` would run as: a name with a slash as it stands, else the first
// executable regular file of that name in the colon-separated `path_var` (an empty entry is
// the working folder).
std::optional<fs::path> find_on_path(const std::string& name, const std::string& path_var);

// The environment the opener gets: ours, without the variables a service manager sets for one
// unit (its notify socket, invocation, journal stream, listening sockets, watchdog), and without
// assignments a manager would refuse (no name, control characters).
std::vector<std::string> opener_environment(const char* const* env);

// Starts `exe` with `argv` as the transient service `unit` of the user manager reachable through
// `runtime_dir` (its private socket) or the user bus; the unit lives until its last process ends
// and is then collected. Returns nothing on success, else why it could not be started.
// `no_manager` is set when no manager answered at all (rather than one refusing).
std::optional<std::string> start_transient_unit(const std::string& unit, const fs::path& exe,
                                                const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const std::optional<std::string>& runtime_dir, bool& no_manager);

// Starts `exe` with `argv` by a double fork in a new session (stdin from /dev/null, descriptors
// beyond the standard three closed, signal mask and SIGPIPE reset) and returns its exit status
// (128 + signal when killed) once it ends, or 0 when it still runs after `wait_seconds`.
// Throws std::system_error when the forks fail.
int run_in_own_session(const fs::path& exe, const std::vector<std::string>& argv, double wait_seconds);

// The opener of the service: argv[0] looked up on PATH (std::system_error naming it when it is
// not there), started as a transient unit, falling back to its own session; the first fallback
// of the process is logged. Returns the exit status seen by run_in_own_session, 0 under a unit.
int run_detached(const std::vector<std::string>& argv);

}  // namespace tilvo::util
