// The open-file scan on a machine where other programs hold many files open: it keeps only
// the paths it is asked about and allocates nothing for a descriptor it does not keep. The
// allocations of this process are counted by replacing the global operator new.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "const/path_const.h"
#include "util/file_info.h"
#include "util/platform.h"
#include "util_fixture.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// The replaced operator new above allocates with malloc, so free is its match; GCC cannot see
// that through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

constexpr int FOREIGN = 3000;

struct Counted {
    std::size_t allocations;
    std::unordered_map<std::string, std::size_t> found;
};

Counted counted_scan(const OpenFileFilter& wanted) {
    const fs::path proc = tilvo::path_const::PROC_ROOT;
    g_allocations = 0;
    g_counting = true;
    auto found = scan_proc_open_counts(proc, wanted);
    g_counting = false;
    return {g_allocations.load(), std::move(found)};
}

// Thousands of descriptors on files of other folders add (next to nothing) to the scan's
// allocations, and none of their paths is kept; the held file below the root is counted.
TEST(OpenFileScan, ForeignDescriptorsCostNoAllocation) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path()) / "Root";
    const fs::path other = fs::canonical(tmp.path()) / "Other";
    fs::create_directories(root / "F1");
    fs::create_directories(other);
    write_file(root / "F1" / "Held.odt", "x");
    const int held = ::open((root / "F1" / "Held.odt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, FOREIGN + 256));
    ::setrlimit(RLIMIT_NOFILE, &lim);

    OpenFileFilter wanted;
    wanted.add_tree(lower_text(root.string()));
    (void)counted_scan(wanted);  // one-time set-up of the first scan
    const Counted before = counted_scan(wanted);

    std::vector<int> foreign;
    for (int i = 0; i < FOREIGN; ++i) {
        const fs::path p = other / ("foreign file number " + std::to_string(i) + ".txt");
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << i;
        foreign.push_back(fd);
    }
    const Counted with = counted_scan(wanted);
    for (int fd : foreign) ::close(fd);
    ::close(held);

    const std::string key = lower_text((root / "F1" / "Held.odt").string());
    EXPECT_EQ(with.found, (std::unordered_map<std::string, std::size_t>{{key, 1}}));
    EXPECT_EQ(before.found, with.found);
    // The process list may change meanwhile (the machine runs other programs): a little slack.
    EXPECT_LT(with.allocations, before.allocations + 32)
        << "before " << before.allocations << ", with " << FOREIGN << " foreign descriptors " << with.allocations;
}

// A filter that keeps nothing reads nothing.
TEST(OpenFileScan, AnEmptyFilterScansNothing) {
    const Counted none = counted_scan(OpenFileFilter());
    EXPECT_TRUE(none.found.empty());
    EXPECT_EQ(none.allocations, 0u);
}

}  // namespace
