#pragma once
// What the monitor asks about the user's other processes: whether a process still runs, when
// it started, this host's name, and whether a process of a given program holds given files
// open. On systems without a process table to read these answer "not known" (false, nothing).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tilvo::util {

// Whether a process with this id exists (also one of another user).
bool process_alive(std::int64_t pid);
// When the process started, in wall-clock seconds; nothing when unknown.
std::optional<double> process_start_time(std::int64_t pid);
// This host's name as the kernel gives it.
std::string host_name();
// Whether a process whose program name (as the kernel shows it, at most 15 bytes) is one of
// `programs` holds one of `files` open. Only the descriptors of such processes are read.
bool program_holds(const std::vector<std::string>& programs, const std::vector<std::filesystem::path>& files,
                   const std::filesystem::path& proc_root = "/proc");

// The command-line arguments of a process (the program first); nothing when it is gone.
std::optional<std::vector<std::string>> process_arguments(std::int64_t pid);
// The running processes whose program name is one of `programs`: their ids and command-line
// arguments (the program first).
struct ProgramProcess {
    std::int64_t pid = 0;
    std::vector<std::string> args;
};
std::vector<ProgramProcess> program_processes(const std::vector<std::string>& programs,
                                              const std::filesystem::path& proc_root = "/proc");

}  // namespace tilvo::util
