#include "monitor/dataguard.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <iostream>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "const/db_const.h"
#include "monitor/tilvo_file.h"
#include "notify/notify.h"
#include "support/system_os.h"
#include "util/platform.h"
#include "unit/monitor/monitor_fixture.h"

using namespace tilvo;
using monitor::TilvoFile;
namespace dg = tilvo::monitor::dataguard;
namespace dc = tilvo::db_const;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

struct Notice {
    std::string title;
    std::string message;
};

class DataguardTest : public test_support::MonitorTest {
protected:
    fs::path rescue_root() const { return home_.path() / "Desktop" / "Pelnor Tilvo Failed Uploads"; }

    // A linked record of user alice at acme for <home>/edits/<folder>/report.docx.
    std::shared_ptr<TilvoFile> linked_record(const std::string& folder, const std::string& fs_path = "/Shared/report.docx") {
        const auto uid = make_user("alice", "https://acme.example.test");
        const fs::path local = make_copy(folder);
        db::FileValues v;
        v.status = dc::STATUS_DOWNLOADED;
        db::add_file(local.string(), fs_path, uid, v);
        auto record = TilvoFile::build(row_of(fs_path, uid));
        EXPECT_TRUE(record);
        return record;
    }
    // A record built from a row alone, as the start-up sweep builds them: no user, no client.
    TilvoFile unlinked_record(const fs::path& local, const std::string& fs_path = "/Shared/report.docx") {
        return TilvoFile(db::FileRow{local.string(), fs_path, 1600000000, "", dc::STATUS_DOWNLOADED, "", "", 7, 77});
    }

    std::vector<Notice> drain_notices() {
        std::vector<Notice> out;
        while (auto e = notify::queue().pop(std::chrono::duration<double>(0))) {
            out.push_back({*notify::find(*e->data, "title"), *notify::find(*e->data, "message")});
        }
        return out;
    }

    // Every regular file below `dir`, relative to it, with its content.
    static std::map<std::string, std::string> tree(const fs::path& dir) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) out[it->path().lexically_relative(dir).generic_string()] = read_file(it->path());
        }
        return out;
    }
};

}  // namespace

// ---- The filter -----------------------------------------------------------------------------------

TEST_F(DataguardTest, FilterNameTable) {
    const fs::path dir = edits_ / "names";
    fs::create_directories(dir);
    const std::vector<std::string> temporary = {
        "~$report.docx", "~$report.docx (deleted)", "Thumbs.db", "desktop.ini", ".ds_store", ".DS_Store",
        "1A2B3C4D", "1a2b3c4d", "notes.txt~", "a~.txt", "file.crdownload", "file.opdownload", "file.download",
        "~WRL0001.tmp", "report.TMP", "._report.docx", ".~lock.report.docx#", "x.abc.partial", "atmp1234",
        "aab12345", ".fuse_hidden0001", "__tv_upload_copy", "__TV_UPLOAD_COPY", "drawing.dwl2", "model.sas.b01",
        "x.rdg.old", "report.$$$", "Word Work File L_1.tmp", "x.ac$", "~lock.idlk", ".report.docx.icloud",
        "PowerPoint Temp", "Icon\r", "name-spotlight", "\xff\xfe.tmp",
        // Editors of the Linux desktop
        ".report.docx.swp", ".report.docx.swo", ".notes.txt.swa", "4913", "#notes.txt#", ".#notes.txt",
        ".notes.txt.kate-swp", ".goutputstream-AB12CD", ".nfs000000000012abcd00000001"};
    const std::vector<std::string> kept = {
        "report.docx", "1A2B3C4DE", "report.xls", "~$report.xls", "report-copy.docx", ".hidden", "README.txt",
        "atmp12345", "report.dwl3", "__tv_upload_copy.docx", "\xff\xfe.docx", "résumé.docx", "x.partial",
        "notes.txt.swp", ".report.docx.swq", "49130", "#notes.txt", "notes.txt.save", ".goutputstream-AB12",
        "report.nfs"};
    for (const auto& name : temporary) {
        write_file(dir / name, "x");
        EXPECT_TRUE(dg::is_temporary_file(dir / name, false)) << name;
    }
    for (const auto& name : kept) {
        write_file(dir / name, "x");
        if (test_support::under_wine() && name[0] == '.') {
            // Wine gives every file whose name starts with "." the hidden attribute.
            std::cout << "[ under Wine ] not judged by name: " << name << " (hidden by Wine)\n";
            continue;
        }
        EXPECT_FALSE(dg::is_temporary_file(dir / name, false)) << name;
    }
    EXPECT_EQ(logs.index_of_prefix("Temporary file detected "), -1);  // not verbose: nothing logged

    EXPECT_TRUE(dg::is_temporary_file(dir / "Thumbs.db"));
    EXPECT_TRUE(logs.has("Temporary file detected " + (dir / "Thumbs.db").string() + ", reason: Filename is filtered out"));
}

#ifndef _WIN32
// Symbolic links (Windows judges by attributes instead: below).
TEST_F(DataguardTest, SymbolicLinksAreTemporaryWhateverTheirName) {
    const fs::path doc = make_copy("links");
    const fs::path link = doc.parent_path() / "report-link.docx";
    const fs::path dangling = doc.parent_path() / "gone.docx";
    fs::create_symlink(doc, link);
    fs::create_symlink(doc.parent_path() / "missing", dangling);
    EXPECT_TRUE(dg::is_temporary_file(link));
    EXPECT_TRUE(logs.has("Temporary file detected " + link.string() + ", reason: File is symlink"));
    EXPECT_TRUE(dg::is_temporary_file(dangling, false));
    EXPECT_FALSE(dg::is_temporary_file(doc));
}
#endif

TEST_F(DataguardTest, WindowsAttributeRule) {
    const fs::path p = "C:/Users/alice/doc.docx";
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cases = {
        {0x2, "File attributes: 2"},      // hidden
        {0x4, "File attributes: 4"},      // system
        {0x100, "File attributes: 256"},  // temporary
        {0x106 | 0x20, "File attributes: 294"},
        {0x20, std::nullopt},  // archive
        {0x80, std::nullopt},  // normal
        {0x1, std::nullopt},   // read-only
    };
    for (const auto& [bits, reason] : cases) {
        EXPECT_EQ(dg::_win_is_temporary_file(p, {bits, ""}), reason) << bits;
    }
    EXPECT_EQ(dg::_win_is_temporary_file(p, {std::nullopt, "Access is denied."}), std::nullopt);
    EXPECT_TRUE(logs.has("Cannot get attributes for path C:/Users/alice/doc.docx: Access is denied."));
}

// On Windows the filter reads the attributes through the platform seam (a symbolic link
// counts for nothing there); the name filter still comes first.
TEST_F(DataguardTest, OnWindowsTheAttributesDecideWhatTheNameLeavesOpen) {
    struct AttributeOs : test_support::SystemOs {
        std::map<std::string, util::FileAttributes> attributes;
        std::vector<std::string> asked;
        util::System system() const override { return util::System::windows; }
        util::FileAttributes file_attributes(const fs::path& p) override {
            asked.push_back(p.filename().string());
            auto it = attributes.find(p.filename().string());
            return it == attributes.end() ? util::FileAttributes{std::nullopt, "The system cannot find the file specified."}
                                          : it->second;
        }
    };
    auto os = std::make_shared<AttributeOs>();
    os->attributes = {{"hidden.docx", {0x22, ""}},
                      {"plain.docx", {0x20, ""}},
                      {"link.docx", {0x20, ""}},
                      {"cache.bin", {0x120, ""}}};
    util::set_os_for_tests(os);
    const fs::path dir = make_copy("attributes").parent_path();
#ifdef _WIN32
    write_file(dir / "link.docx", "x");  // links need a privilege on Windows; its attributes are scripted
#else
    fs::create_symlink(dir / "report.docx", dir / "link.docx");
#endif
    EXPECT_TRUE(dg::is_temporary_file(dir / "hidden.docx"));
    EXPECT_TRUE(dg::is_temporary_file(dir / "cache.bin"));
    EXPECT_FALSE(dg::is_temporary_file(dir / "plain.docx"));
    EXPECT_FALSE(dg::is_temporary_file(dir / "link.docx"));
    EXPECT_FALSE(dg::is_temporary_file(dir / "unreadable.docx"));  // rescued rather than lost
    EXPECT_TRUE(dg::is_temporary_file(dir / "~$report.docx"));
    util::set_os_for_tests(nullptr);
    EXPECT_EQ(os->asked, (std::vector<std::string>{"hidden.docx", "cache.bin", "plain.docx", "link.docx",
                                                   "unreadable.docx"}));  // never for a filtered name
    EXPECT_TRUE(logs.has("Temporary file detected " + (dir / "hidden.docx").string() + ", reason: File attributes: 34"));
    EXPECT_TRUE(logs.has("Cannot get attributes for path " + (dir / "unreadable.docx").string() +
                         ": The system cannot find the file specified."));
}

TEST_F(DataguardTest, ScanFindsTheFilesToRescueInTheWholeTree) {
    const fs::path doc = make_copy("scan");
    const fs::path dir = doc.parent_path();
    for (const char* name : {"README.txt", "README_PELNOR.txt", "__tv_upload_copy", "~$report.docx", "report-copy.docx"}) {
        write_file(dir / name, "x");
    }
#ifndef _WIN32
    write_file(dir / "readme.txt", "x");  // another file than README.txt where names keep their case
#endif
    fs::create_directories(dir / "sub" / "deeper");
    write_file(dir / "sub" / "notes.txt", "n");
    write_file(dir / "sub" / "deeper" / "draft.odt", "d");
    write_file(dir / "sub" / "report.tmp", "t");
#ifndef _WIN32
    fs::create_symlink(doc, dir / "sub" / "link.docx");
    fs::create_symlink(dir / "sub", dir / "folder-link");  // a link to a folder is not followed
#endif

    auto found = dg::find_non_temp_files(dir, false);
    std::set<fs::path> got(found.begin(), found.end());
    EXPECT_EQ(got.size(), found.size());
    std::set<fs::path> want{doc, dir / "report-copy.docx", dir / "sub" / "notes.txt", dir / "sub" / "deeper" / "draft.odt"};
#ifndef _WIN32
    want.insert(dir / "readme.txt");
#endif
    EXPECT_EQ(got, want);
    EXPECT_TRUE(dg::find_non_temp_files(edits_ / "missing").empty());
}

// ---- Targets and their safety -----------------------------------------------------------------------

TEST_F(DataguardTest, TargetMirrorsTheServerFolderAndStaysInTheRescueFolder) {
    const fs::path root = rescue_root();
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"/Shared/report.docx", root / "u@d" / "Shared" / "report.docx"},
        {"//Shared//x/./report.docx", root / "u@d" / "Shared" / "x" / "report.docx"},
        {"/a/../../../etc/passwd", root / "u@d" / "a" / "etc" / "passwd"},
        {"../../x.docx", root / "u@d" / "x.docx"},
        {"/Sh\nared/re\x01port.docx", root / "u@d" / "Sh_ared" / "re_port.docx"},
        {"/a\\..\\..\\b.docx", root / "u@d" / "a_.._.._b.docx"},
    };
    for (const auto& [fs_path, want] : cases) {
        EXPECT_EQ(dg::_get_desktop_location("u@d", "/ignored", fs_path), want) << fs_path;
    }
    EXPECT_EQ(dg::_get_desktop_location("../..", "/ignored", "/x"), root / ".._.." / "x");
    EXPECT_EQ(dg::_get_desktop_location("..", "/ignored", "/x"), root / "_" / "x");
    EXPECT_EQ(dg::_get_desktop_location("a/../../b", "/ignored", "/x"), root / "a_.._.._b" / "x");

    const std::vector<std::pair<std::string, std::string>> components = {
        {".", "_"}, {"..", "_"}, {"...", "..."}, {"a/b\\c", "a_b_c"}, {std::string("n\0l", 3), "n_l"},
        {"tab\there\x7f", "tab_here_"}, {"alice", "alice"}, {"ünï", "ünï"}};
    for (const auto& [in, out] : components) EXPECT_EQ(dg::safe_path_component(in), out);
}

TEST_F(DataguardTest, HostileUserAndDomainLandInsideTheRescueFolder) {
    auto record = linked_record("hostile");
    record->set_username("../../x");
    record->set_domain("acme/../../evil");
    const fs::path stray = fs::path(record->local_path).parent_path() / "report-copy.docx";
    write_file(stray, "copy");
    ASSERT_TRUE(record->move_non_uploaded_files(true));
    EXPECT_EQ(tree(home_.path() / "Desktop"),
              (std::map<std::string, std::string>{
                  {"Pelnor Tilvo Failed Uploads/.._.._x@acme_.._.._evil/Shared/report-copy.docx", "copy"}}));
    EXPECT_FALSE(fs::exists(home_.path() / "x"));
    EXPECT_FALSE(fs::exists(home_.path() / "evil"));

    record->set_username("..");
    record->set_domain(".");
    write_file(stray, "again");
    ASSERT_TRUE(record->move_non_uploaded_files(true));
    EXPECT_EQ(read_file(rescue_root() / "_@_" / "Shared" / "report-copy.docx"), "again");
}

TEST_F(DataguardTest, TargetWithoutAFileBelowTheUserFolderIsRefused) {
    const fs::path doc = make_copy("refused");
    EXPECT_FALSE(dg::move_to_desktop("u@d", doc, "/../.."));
    EXPECT_TRUE(fs::exists(doc));
    EXPECT_TRUE(logs.has("Cannot move " + doc.string() + " to " + (rescue_root() / "u@d").string() +
                         ": the target lies outside the rescue folder"));
}

// ---- Moving -------------------------------------------------------------------------------------------

// A file that a program holds open: a POSIX rename moves it; Windows refuses to move a file
// held without delete sharing, so the rescue places a copy (numbered like a move) and leaves the
// file with its program, never reporting a move that did not happen.
TEST_F(DataguardTest, AFileHeldOpenIsMovedWhereTheSystemLetsItAndCopiedWhereItRefuses) {
    const fs::path folder = rescue_root() / "u@d" / "Shared";
    fs::create_directories(folder);
    write_file(folder / "report.docx", "rescued before");
    const fs::path src = make_copy("held", "report.docx", "typed while open");
    test_support::HeldOpen holder(src);
    ASSERT_TRUE(holder.is_open());
#ifdef _WIN32
    EXPECT_EQ(dg::rescue_to_desktop("u@d", src, "/Shared/report.docx"), dg::Placed::copied);
    EXPECT_EQ(read_file(src), "typed while open");
    EXPECT_NE(logs.index_of_prefix("A program holds " + src.string() + " open and the system refuses to move it"), -1);
#else
    EXPECT_EQ(dg::rescue_to_desktop("u@d", src, "/Shared/report.docx"), dg::Placed::moved);
    EXPECT_FALSE(fs::exists(src));
#endif
    EXPECT_EQ(tree(folder), (std::map<std::string, std::string>{{"report.docx", "rescued before"},
                                                                {"report_1.docx", "typed while open"}}));
}

TEST_F(DataguardTest, ExistingTargetsGetNumberedNamesEachFromThePrevious) {
    const fs::path folder = rescue_root() / "u@d" / "Shared";
    for (const char* content : {"one", "two", "three", "four"}) {
        const fs::path src = make_copy(std::string("num-") + content, "report.docx", content);
        ASSERT_TRUE(dg::move_to_desktop("u@d", src, "/Shared/report.docx"));
        EXPECT_FALSE(fs::exists(src));
    }
    EXPECT_EQ(tree(folder), (std::map<std::string, std::string>{{"report.docx", "one"},
                                                                {"report_1.docx", "two"},
                                                                {"report_1_2.docx", "three"},
                                                                {"report_1_2_3.docx", "four"}}));
    EXPECT_TRUE(logs.has("Target exists, checking new target filename: report_1.docx"));
    EXPECT_TRUE(logs.has("Target exists, checking new target filename: report_1_2.docx"));

    // A folder in the way counts as existing; leading dots do not start an extension.
    fs::create_directories(folder / "notes");
    for (const char* name : {"notes", ".hidden", "archive.tar.gz"}) {
        write_file(folder / name, "old");  // fails silently for the folder "notes"
        const fs::path src = make_copy(std::string("ext-") + name, name, "new");
        ASSERT_TRUE(dg::move_to_desktop("u@d", src, std::string("/Shared/") + name));
    }
    EXPECT_EQ(read_file(folder / "notes_1"), "new");
    EXPECT_EQ(read_file(folder / ".hidden_1"), "new");
    EXPECT_EQ(read_file(folder / "archive.tar_1.gz"), "new");
    EXPECT_EQ(read_file(folder / ".hidden"), "old");
}

#ifndef _WIN32
// Another volume: /dev/shm of Linux.
TEST_F(DataguardTest, MoveToAnotherVolumeCopiesAndRemovesTheSource) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    struct stat a {}, b {};
    ::stat(home_.path().c_str(), &a);
    ::stat("/dev/shm", &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same volume";
    const fs::path desk = fs::path("/dev/shm") / ("tilvo-desk-" + home_.path().filename().string());
    fs::create_directories(desk);
    fs::create_symlink(desk, home_.path() / "Desktop");
    const fs::path src = make_copy("xdev", "report.docx", std::string(300000, 'z'));
    const bool moved = dg::move_to_desktop("u@d", src, "/Shared/report.docx");
    const std::string got = read_file(desk / "Pelnor Tilvo Failed Uploads" / "u@d" / "Shared" / "report.docx");
    fs::remove_all(desk);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(got, std::string(300000, 'z'));
}
#endif

TEST_F(DataguardTest, ConcurrentRescuesOfOneNamePickDistinctNames) {
    constexpr int kThreads = 8;
    std::vector<fs::path> sources;
    for (int i = 0; i < kThreads; ++i) sources.push_back(make_copy("conc" + std::to_string(i), "report.docx", "v" + std::to_string(i)));
    std::latch start(kThreads);
    std::vector<int> moved(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            moved[i] = dg::move_to_desktop("u@d", sources[i], "/Shared/report.docx") ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(moved.begin(), moved.end(), 1), kThreads);
    const auto got = tree(rescue_root() / "u@d" / "Shared");
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads));
    std::set<std::string> contents;
    for (const auto& [name, content] : got) contents.insert(content);
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads));  // nothing overwritten
    EXPECT_TRUE(got.count("report.docx"));
    for (const auto& s : sources) EXPECT_FALSE(fs::exists(s));
}

// ---- Rescue of an edit's files -----------------------------------------------------------------------

TEST_F(DataguardTest, OnlyTheDocumentReadmeAndTemporaryFilesGiveNothingToRescue) {
    auto record = linked_record("quiet");
    const fs::path dir = fs::path(record->local_path).parent_path();
    for (const char* name : {"README.txt", "__tv_upload_copy", "~$report.docx"}) write_file(dir / name, "x");
    EXPECT_TRUE(record->move_non_uploaded_files(true));
    EXPECT_TRUE(drain_notices().empty());
    EXPECT_FALSE(fs::exists(home_.path() / "Desktop"));
    EXPECT_EQ(tree(dir).size(), 4u);
}

TEST_F(DataguardTest, StrayCopyIsRescuedWithANotice) {
    auto record = linked_record("stray");
    const fs::path dir = fs::path(record->local_path).parent_path();
    write_file(dir / "report-copy.docx", "saved as");
    write_file(dir / "README.txt", "readme");
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "notes.txt", "notes");
    logs.clear();
    // A sub-folder is no entry held open, also for the folder-entry test of Windows.
    EXPECT_TRUE(record->move_non_uploaded_files(true));

    EXPECT_EQ(tree(rescue_root()), (std::map<std::string, std::string>{
                                       {"alice@acme/Shared/report-copy.docx", "saved as"},
                                       {"alice@acme/Shared/sub/notes.txt", "notes"}}));
    EXPECT_TRUE(fs::exists(record->local_path));  // the document was excluded
    EXPECT_TRUE(logs.has("Found non-uplaoded file in " + (dir / "report-copy.docx").string()));
    EXPECT_EQ(logs.index_of_prefix("Temporary file detected "), -1);  // quiet while the edit goes on
    auto notices = drain_notices();
    ASSERT_EQ(notices.size(), 2u);
    std::sort(notices.begin(), notices.end(), [](const Notice& a, const Notice& b) { return a.title < b.title; });
    EXPECT_EQ(notices[0].title, "Tilvo could not save notes.txt");
    EXPECT_EQ(notices[1].title, "Tilvo could not save report-copy.docx");
    EXPECT_EQ(notices[1].message,
              "It has been moved to your Desktop. Please review and upload via https://acme.example.test if needed.");
}

TEST_F(DataguardTest, AtDeletionTheDocumentItselfIsRescuedToo) {
    auto record = linked_record("deletion");
    const fs::path dir = fs::path(record->local_path).parent_path();
    write_file(dir / "~$report.docx", "owner");
    EXPECT_TRUE(record->move_non_uploaded_files(false));
    EXPECT_EQ(read_file(rescue_root() / "alice@acme" / "Shared" / "report.docx"), "first draft");
    EXPECT_FALSE(fs::exists(record->local_path));
    EXPECT_TRUE(logs.has("Temporary file detected " + (dir / "~$report.docx").string() +
                         ", reason: Filename is filtered out"));
    EXPECT_EQ(drain_notices().size(), 1u);

    // The document alone, as a record gives it up.
    const fs::path again = make_copy("deletion", "report.docx", "second");
    EXPECT_TRUE(record->_move_to_desktop_and_notify(again, std::nullopt));
    EXPECT_EQ(read_file(rescue_root() / "alice@acme" / "Shared" / "report_1.docx"), "second");
}

TEST_F(DataguardTest, RecordsWithoutUserOrDomainUseUnknown) {
    const fs::path doc = make_copy("sweep");
    TilvoFile swept = unlinked_record(doc);
    EXPECT_TRUE(swept._move_to_desktop_and_notify(doc, std::nullopt));
    EXPECT_EQ(read_file(rescue_root() / "unknown@unknown" / "Shared" / "report.docx"), "first draft");
    auto notices = drain_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "It has been moved to your Desktop. Please review and upload via  if needed.");

    // A user whose base URL has no host: the user name, "unknown", and the client's base URL.
    const auto uid = make_user("bob", "acme.example.test");
    const fs::path local = make_copy("nohost");
    db::add_file(local.string(), "/Shared/report.docx", uid, {});
    auto record = TilvoFile::build(row_of("/Shared/report.docx", uid));
    ASSERT_TRUE(record);
    ASSERT_FALSE(record->domain());
    EXPECT_TRUE(record->_move_to_desktop_and_notify(local, std::nullopt));
    EXPECT_TRUE(fs::exists(rescue_root() / "bob@unknown" / "Shared" / "report.docx"));
    notices = drain_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "It has been moved to your Desktop. Please review and upload via acme.example.test if needed.");

    // A swept record with a domain only: the domain stands for the base URL.
    const fs::path other = make_copy("sweep2");
    TilvoFile partial = unlinked_record(other);
    partial.set_domain("acme");
    EXPECT_TRUE(partial._move_to_desktop_and_notify(other, std::nullopt));
    EXPECT_TRUE(fs::exists(rescue_root() / "unknown@acme" / "Shared" / "report.docx"));
    notices = drain_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "It has been moved to your Desktop. Please review and upload via acme if needed.");
}

TEST_F(DataguardTest, DesktopThatCannotBeCreatedLeavesEveryFileInPlace) {
    write_file(home_.path() / "Desktop", "not a folder");
    auto record = linked_record("nodesk");
    const fs::path dir = fs::path(record->local_path).parent_path();
    write_file(dir / "report-copy.docx", "a");
    write_file(dir / "other.docx", "b");
    logs.clear();
    EXPECT_FALSE(record->move_non_uploaded_files(false));
    EXPECT_EQ(tree(dir), (std::map<std::string, std::string>{
                             {"report.docx", "first draft"}, {"report-copy.docx", "a"}, {"other.docx", "b"}}));
    EXPECT_TRUE(drain_notices().empty());
    EXPECT_EQ(read_file(home_.path() / "Desktop"), "not a folder");
    int create_errors = 0, move_warnings = 0;
    for (const auto& r : logs.records()) {
        if (r.message.rfind("Cannot create folder " + (rescue_root() / "alice@acme" / "Shared").string() + ": ", 0) == 0 &&
            r.level == log::Level::error) {
            ++create_errors;
        }
        if (r.message.rfind("Cannot move ", 0) == 0 && r.level == log::Level::warning) ++move_warnings;
    }
    EXPECT_EQ(create_errors, 3);
    EXPECT_EQ(move_warnings, 3);  // every file is tried
}
