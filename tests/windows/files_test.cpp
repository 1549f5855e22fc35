// Files replaced while other programs hold them, and log files renamed while open: the share
// modes of the Win32 calls, against the real file system.
#include <gtest/gtest.h>

#include <string>

#include "log/log.h"
#include "platform/files.h"
#include "win_support.h"

namespace tilvo::win_test {
namespace {

// Another program's handle on a file, opened for reading with the given share mode.
class Holder {
public:
    Holder(const fs::path& p, DWORD share)
        : h_(::CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~Holder() {
        if (ok()) ::CloseHandle(h_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    std::string read_all() const {
        std::string out;
        char buf[4096];
        DWORD n = 0;
        ::SetFilePointer(h_, 0, nullptr, FILE_BEGIN);
        while (::ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        return out;
    }

private:
    HANDLE h_;
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(WindowsFiles, AReplaceSucceedsOverAFileHeldSharingDeletionAndFailsCleanlyOverOneHeldWithout) {
    TempDir dir;
    const fs::path target = dir / "state";
    const fs::path source = dir / "state.tmp";
    struct Case {
        const char* what;
        bool target_exists;
        DWORD holder_share;  // 0: nobody holds the target
        bool replaced;
    };
    const Case cases[] = {
        {"no target yet", false, 0, true},
        {"a target nobody holds", true, 0, true},
        {"a target held sharing deletion", true, SHARE_ALL, true},
        {"a target held sharing reading and writing only", true, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        if (c.target_exists) write_file(target, "old");
        write_file(source, "new");
        std::optional<Holder> holder;
        if (c.holder_share) {
            holder.emplace(target, c.holder_share);
            ASSERT_TRUE(holder->ok());
        }
        if (c.replaced) {
            platform::replace_file(source, target);
            EXPECT_FALSE(fs::exists(source));
        } else {
            try {
                platform::replace_file(source, target);
                ADD_FAILURE() << "replaced a file held without sharing deletion";
            } catch (const fs::filesystem_error& e) {
                EXPECT_EQ(e.code().value(), ERROR_SHARING_VIOLATION) << e.what();
                EXPECT_EQ(e.path1(), source);
                EXPECT_EQ(e.path2(), target);
            }
            EXPECT_EQ(read_file(source), "new") << "the new data is still in its file";
        }
        if (holder) {
            EXPECT_EQ(holder->read_all(), "old") << "the holder keeps reading what it opened";
        }
        holder.reset();
        EXPECT_EQ(read_file(target), c.replaced ? "new" : "old");
        fs::remove(source);
    }
}

TEST(WindowsFiles, AMoveThatMustNotReplaceLeavesAnExistingTargetAsItIs) {
    TempDir dir;
    write_file(dir / "rescued", "saved before");
    write_file(dir / "document", "saved now");
    std::error_code ec;
    EXPECT_FALSE(platform::move_no_replace(dir / "document", dir / "rescued", ec));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(read_file(dir / "rescued"), "saved before");
    EXPECT_EQ(read_file(dir / "document"), "saved now");

    EXPECT_TRUE(platform::move_no_replace(dir / "document", dir / "rescued 1", ec));
    EXPECT_EQ(read_file(dir / "rescued 1"), "saved now");
    EXPECT_FALSE(fs::exists(dir / "document"));

    EXPECT_FALSE(platform::move_no_replace(dir / "gone", dir / "anywhere", ec));
    EXPECT_EQ(ec.value(), ERROR_FILE_NOT_FOUND);
}

TEST(WindowsFiles, AnOpenLogCanBeRenamedAndRotatesUnderAReaderThatHoldsIt) {
    TempDir dir;
    const fs::path path = dir / "error.log";
    log::RotatingFile file(path, 64, 2);
    file.write("first record, written before the rename\n");

    // Another program renames the log while the service holds it: later records follow it.
    ASSERT_TRUE(::MoveFileExW(path.c_str(), (dir / "moved.log").c_str(), 0)) << "error " << ::GetLastError();
    file.write("x\n");
    EXPECT_EQ(read_file(dir / "moved.log"), "first record, written before the rename\nx\n");
    ASSERT_TRUE(::MoveFileExW((dir / "moved.log").c_str(), path.c_str(), 0)) << "error " << ::GetLastError();

    // A reader holds the log open (sharing everything, as a log viewer does); the size limit
    // then rotates it under the reader.
    Holder reader(path, SHARE_ALL);
    ASSERT_TRUE(reader.ok());
    file.write("second record, past the limit\n");
    EXPECT_EQ(read_file(dir / "error.log.1"), "first record, written before the rename\nx\n");
    EXPECT_EQ(read_file(path), "second record, past the limit\n");
    EXPECT_EQ(reader.read_all(), "first record, written before the rename\nx\n");
    file.write("third record, past the limit again\n");
    EXPECT_EQ(read_file(dir / "error.log.2"), "first record, written before the rename\nx\n");
    EXPECT_EQ(read_file(dir / "error.log.1"), "second record, past the limit\n");
    EXPECT_EQ(read_file(path), "third record, past the limit again\n");
}

}  // namespace
}  // namespace tilvo::win_test
