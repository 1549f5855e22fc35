#include "util/paths.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <map>
#include <set>

#include "util/config.h"
#include "util/path_text.h"
#include "util_fixture.h"

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

IsFolder folders(std::set<fs::path> existing) {
    return [existing](const fs::path& p) { return existing.count(p) > 0; };
}

#ifndef _WIN32
// Folder modes (a Windows profile folder is private by its access list instead).
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}
#define EXPECT_PRIVATE_FOLDER(p) EXPECT_EQ(mode_of(p), 0700u)
#else
#define EXPECT_PRIVATE_FOLDER(p) EXPECT_TRUE(fs::is_directory(p))
#endif

// The folder below a home that holds the configuration folder: the home itself, or on Windows
// "Application Data" (a fresh home has no AppData\Local).
#ifdef _WIN32
const fs::path PROFILE_PART = "Application Data";
#else
const fs::path PROFILE_PART = "";
#endif

// HOME (and USERPROFILE) pointing at a fresh temporary folder for one test; env_ changes it
// further.
class UtilHomeTest : public ::testing::Test {
protected:
    fs::path config_home() const { return (home_.path() / PROFILE_PART).lexically_normal(); }
    void set_home(const fs::path& p) {
        env_.set("HOME", p.string());
        env_.set("USERPROFILE", p.string());
    }
    TempHome home_;
    ScopedEnv env_;
};

}  // namespace

TEST(UtilFolderLayout, Linux) {
    const auto l = folder_layout(System::other, env_of({{"HOME", "/home/ann"}}), folders({}));
    EXPECT_EQ(l.config_dir, fs::path("/home/ann/PelnorTilvo"));
    EXPECT_EQ(l.log_folder, fs::path("/home/ann/PelnorTilvo/logs"));
    EXPECT_EQ(l.temp_folder, fs::path("/home/ann/PelnorTilvo/temp"));
    EXPECT_EQ(l.db_path, fs::path("/home/ann/PelnorTilvo/pelnor_edit.db"));
    EXPECT_EQ(l.config_file, fs::path("/home/ann/PelnorTilvo/config.txt"));
    EXPECT_EQ(l.done_install_marker, fs::path("/home/ann/PelnorTilvo/.done_installation"));
}

TEST(UtilFolderLayout, Mac) {
    const auto l = folder_layout(System::mac, env_of({{"HOME", "/Users/ann"}}), folders({}));
    EXPECT_EQ(l.config_dir, fs::path("/Users/ann/Library/PelnorTilvo"));
    EXPECT_EQ(l.log_folder, fs::path("/Users/ann/Library/PelnorTilvo/logs"));
    EXPECT_EQ(l.temp_folder, fs::path("/Users/ann/.tilvo"));
    EXPECT_EQ(l.db_path, fs::path("/Users/ann/Library/PelnorTilvo/pelnor_edit.db"));
}

TEST(UtilFolderLayout, WindowsRules) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::set<fs::path> existing;
        fs::path config_dir;
    };
    const Case cases[] = {
        {"appdata local exists", {{"USERPROFILE", "C:/Users/ann"}, {"HOME", "D:/other"}},
         {"C:/Users/ann/AppData/Local"}, "C:/Users/ann/AppData/Local/PelnorTilvo"},
        {"no appdata local", {{"USERPROFILE", "C:/Users/ann"}}, {}, "C:/Users/ann/Application Data/PelnorTilvo"},
        {"empty userprofile falls back to HOME", {{"USERPROFILE", ""}, {"HOME", "D:/home/ann"}},
         {"D:/home/ann/AppData/Local"}, "D:/home/ann/AppData/Local/PelnorTilvo"},
        {"unset userprofile falls back to HOME", {{"HOME", "D:/home/ann"}}, {}, "D:/home/ann/Application Data/PelnorTilvo"},
    };
    for (const auto& c : cases) {
        const auto l = folder_layout(System::windows, env_of(c.env), folders(c.existing));
        EXPECT_EQ(l.config_dir, c.config_dir) << c.name;
        EXPECT_EQ(l.log_folder, c.config_dir / "logs") << c.name;
        EXPECT_EQ(l.temp_folder, c.config_dir / "temp") << c.name;
        EXPECT_EQ(l.config_file, c.config_dir / "config.txt") << c.name;
    }
}

TEST_F(UtilHomeTest, ConfigFolderIsCreatedPrivateOnlyWhenAsked) {
    const fs::path expected = config_home() / "PelnorTilvo";
    EXPECT_EQ(get_config_dir(false).lexically_normal(), expected);
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_EQ(get_config_dir().lexically_normal(), expected);
    ASSERT_TRUE(fs::is_directory(expected));
    EXPECT_PRIVATE_FOLDER(expected);
}

TEST_F(UtilHomeTest, LogTempAndDatabasePaths) {
    const fs::path config = config_home() / "PelnorTilvo";
    EXPECT_EQ(get_db_path().lexically_normal(), config / "pelnor_edit.db");
    EXPECT_TRUE(fs::is_directory(config));
    EXPECT_FALSE(fs::exists(config / "pelnor_edit.db"));

    EXPECT_EQ(get_log_folder().lexically_normal(), config / "logs");
    EXPECT_EQ(get_temp_folder().lexically_normal(), config / "temp");
    EXPECT_PRIVATE_FOLDER(config / "logs");
    EXPECT_PRIVATE_FOLDER(config / "temp");
    // Calling again keeps what exists.
    EXPECT_EQ(get_temp_folder().lexically_normal(), config / "temp");
}

TEST_F(UtilHomeTest, MissingParentsAreCreatedPrivate) {
    set_home(home_ / "a" / "b");
    EXPECT_EQ(get_temp_folder().lexically_normal(), (home_ / "a" / "b" / PROFILE_PART / "PelnorTilvo" / "temp").lexically_normal());
    EXPECT_PRIVATE_FOLDER(home_ / "a");
    EXPECT_PRIVATE_FOLDER((home_ / "a" / "b" / PROFILE_PART / "PelnorTilvo").lexically_normal());
}

#ifndef _WIN32
TEST_F(UtilHomeTest, ExistingFolderKeepsItsMode) {
    fs::create_directory(home_ / "PelnorTilvo");
    ::chmod((home_ / "PelnorTilvo").c_str(), 0750);
    get_config_dir();
    EXPECT_EQ(mode_of(home_ / "PelnorTilvo"), 0750u);
}
#endif

TEST_F(UtilHomeTest, AFileInTheWayIsAnError) {
    fs::create_directories(config_home());
    write_file(config_home() / "PelnorTilvo", "not a folder");
    EXPECT_THROW(get_config_dir(), fs::filesystem_error);
    EXPECT_THROW(get_log_folder(), fs::filesystem_error);
}

TEST_F(UtilHomeTest, DoneInstallationMarkerStaysUntilConsumed) {
    char prog[] = "tilvo";
    char* argv[] = {prog};
    set_process_args(1, argv);
    write_file(get_config_dir() / ".done_installation", "");
    EXPECT_TRUE(is_done_installation());
    EXPECT_TRUE(is_done_installation()) << "asking does not consume the marker";
    consume_done_installation();
    EXPECT_FALSE(fs::exists(config_home() / "PelnorTilvo" / ".done_installation"));
    EXPECT_FALSE(is_done_installation());
    consume_done_installation();  // without a marker: nothing happens
}

TEST_F(UtilHomeTest, DoneInstallationArgument) {
    char prog[] = "tilvo";
    char almost[] = "--done-install=1";  // (windows.h takes the word "near")
    char exact[] = "--done-install";
    char* without[] = {prog, almost};
    set_process_args(2, without);
    EXPECT_FALSE(is_done_installation());
    char* with[] = {prog, exact};
    set_process_args(2, with);
    EXPECT_TRUE(is_done_installation());
    EXPECT_TRUE(is_done_installation());
    // A folder named like the marker is not the marker.
    fs::create_directories(config_home() / "PelnorTilvo" / ".done_installation");
    set_process_args(1, without);
    EXPECT_FALSE(is_done_installation());
}

TEST(UtilRandomString, DefaultAlphabetAndLength) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<char> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string s = get_random_string();
        ASSERT_EQ(s.size(), 6u);
        for (char c : s) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << s;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), alphabet.size());  // 3000 draws reach every character
    EXPECT_EQ(get_random_string(3, "x"), "xxx");
    EXPECT_EQ(get_random_string(0), "");
}

TEST(UtilSilentRemove, IgnoresErrorsAndLeavesFolders) {
    TempDir dir;
    write_file(dir / "f", "x");
    silent_remove(dir / "f");
    EXPECT_FALSE(fs::exists(dir / "f"));
    silent_remove(dir / "f");            // missing
    silent_remove(dir / "none/deeper");  // missing parent
    fs::create_directory(dir / "sub");
    silent_remove(dir / "sub");
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

// The folder of a path kept as text: what the tick asks the open tracker about.
TEST(PathText, FolderTextIsEverythingBeforeTheLastSeparator) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/edit/Doc.odt", "/tmp/edit"},
        {"/Doc.odt", "/"},
        {"Doc.odt", ""},
        {"/tmp/edit/", "/tmp/edit"},
#ifdef _WIN32
        {"C:\\Users\\u\\edit\\Doc.odt", "C:\\Users\\u\\edit"},
        {"C:/Users/u\\edit/Doc.odt", "C:/Users/u\\edit"},
#else
        {"/tmp/a\\b", "/tmp"},
#endif
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(folder_text(path), folder) << path;
}
