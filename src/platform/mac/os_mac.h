#pragma once
// macOS: the open files of every process through the system's per-process descriptor calls,
// documents opened with "open", and the host facts (product version, Darwin release).
//
// os_mac.cpp is built into the service on Apple platforms only; elsewhere its tests build it
// against a stub of those calls that answers from a scripted table.
#include <unordered_set>

#include "util/platform.h"

namespace tilvo::util {

// Lower-cased paths of the files that any process has open, from proc_listallpids,
// proc_pidinfo(PROC_PIDLISTFDS) and proc_pidfdinfo(PROC_PIDFDVNODEPATHINFO). Listings that
// fill their buffer are taken again with a larger one. A process that cannot be inspected
// (no access, ended, a zombie) is skipped silently; another error is logged at info level
// and that process skipped. Never throws for a single process. Only the paths that `wanted`
// keeps are listed.
std::unordered_set<std::string> mac_list_open_files(const OpenFileFilter& wanted = OpenFileFilter::everything());

class MacOs : public OsInterface {
public:
    explicit MacOs(CommandRunner run = run_command) : run_(std::move(run)) {}
    System system() const override { return System::mac; }
    std::unordered_set<std::string> list_open_files(const OpenFileFilter& wanted) override {
        return mac_list_open_files(wanted);
    }
    // "open" <path>; on a non-zero status "open" "-R" <path>.
    void open_document(const fs::path& path) override { mac_open_file(path, run_); }
    // Host name, "Darwin" and its release from uname, the product version from sysctl, the
    // locale from the environment.
    HostFacts host_facts() const override;

private:
    CommandRunner run_;
};

}  // namespace tilvo::util
