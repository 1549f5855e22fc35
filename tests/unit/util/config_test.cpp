#include "util/config.h"

#include <gtest/gtest.h>

#include "util/paths.h"
#include "util_fixture.h"

using namespace tilvo::util;
using namespace tilvo::util::testing;

namespace {

LocalConfig defaults_with(std::initializer_list<std::pair<std::string, ConfigValue>> changes) {
    LocalConfig c = default_local_config();
    for (const auto& [k, v] : changes) c.set(k, v);
    return c;
}

}  // namespace

TEST(UtilLocalConfigDefaults, Table) {
    const LocalConfig c = default_local_config();
    EXPECT_EQ(c.text("server"), "pelnor.com");
    EXPECT_EQ(c.text("development"), "false");
    EXPECT_EQ(c.text("ssl"), "true");
    EXPECT_FALSE(c.has("proxy_host"));
    EXPECT_FALSE(c.has("proxy_port"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.get("proxy_port")));
    EXPECT_EQ(c.integer("file_delete_max_timeout"), 12960000);
    EXPECT_EQ(c.integer("retry_connection_interval"), 1800);
    EXPECT_EQ(c.values().size(), 7u);
    // Accessors of the wrong kind answer absent.
    EXPECT_EQ(c.text("retry_connection_interval"), std::nullopt);
    EXPECT_EQ(c.integer("ssl"), std::nullopt);
    EXPECT_EQ(c.text("unknown"), std::nullopt);
}

TEST(UtilParseLocalConfig, GoodLines) {
    struct Case {
        const char* name;
        std::string text;
        LocalConfig want;
    };
    const Case cases[] = {
        {"empty file", "", default_local_config()},
        {"blank lines only", "\n  \n\t\r\n", default_local_config()},
        {"padded key, sign and value", "\n   ssl   =   false  \n", defaults_with({{"ssl", std::string("false")}})},
        {"proxy port stays text", "proxy_host=10.0.0.1\nproxy_port = 3128",
         defaults_with({{"proxy_host", std::string("10.0.0.1")}, {"proxy_port", std::string("3128")}})},
        {"integer keys", "retry_connection_interval = 60\nfile_delete_max_timeout=+5",
         defaults_with({{"retry_connection_interval", 60LL}, {"file_delete_max_timeout", 5LL}})},
        {"negative integer", "retry_connection_interval=-1", defaults_with({{"retry_connection_interval", -1LL}})},
        {"later line wins", "ssl=false\nssl=maybe", defaults_with({{"ssl", std::string("maybe")}})},
        {"unknown key kept as text", "colour = blue", defaults_with({{"colour", std::string("blue")}})},
        {"empty value", "server=", defaults_with({{"server", std::string("")}})},
        {"no comment syntax", "#note = x", defaults_with({{"#note", std::string("x")}})},
        {"CR and CRLF end lines", "ssl=false\rdevelopment=true\r\nserver=s",
         defaults_with({{"ssl", std::string("false")}, {"development", std::string("true")}, {"server", std::string("s")}})},
        {"no final line break", "development=true", defaults_with({{"development", std::string("true")}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_local_config(c.text, "config.txt"), c.want) << c.name;
    }
}

TEST(UtilParseLocalConfig, MalformedLinesNameFileAndLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string message_part;
    };
    const Case cases[] = {
        {"word only", "\nssl", "cfg, line 2"},
        {"two signs", "ssl=a=b", "cfg, line 1"},
        {"integer key with a word", "ssl=true\nretry_connection_interval = soon", "cfg, line 2"},
        {"integer key with a fraction", "file_delete_max_timeout=1.5", "line 1"},
        {"integer key empty", "retry_connection_interval=", "line 1"},
        {"integer key, sign only", "retry_connection_interval=-", "line 1"},
        {"integer key too large", "retry_connection_interval=99999999999999999999", "line 1"},
        {"error after good lines", "ssl=false\n\n\nbroken line", "line 4"},
    };
    for (const auto& c : cases) {
        try {
            parse_local_config(c.text, "cfg");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(UtilReadLocalConfig, MissingFileOrFolderGivesDefaults) {
    TempDir dir;
    EXPECT_EQ(read_local_config(dir / "config.txt"), default_local_config());
    std::filesystem::create_directory(dir / "config.txt");
    EXPECT_EQ(read_local_config(dir / "config.txt"), default_local_config());
}

class UtilProcessConfigTest : public ::testing::Test {
protected:
    std::filesystem::path config_file() { return get_config_dir() / "config.txt"; }
    TempHome home_;
};

TEST_F(UtilProcessConfigTest, WithoutAFileTheMapIsTheDefaults) {
    EXPECT_EQ(get_local_config(), default_local_config());
}

TEST_F(UtilProcessConfigTest, ReadOnceForTheProcess) {
    write_file(config_file(), "ssl = false\n");
    const LocalConfig& first = get_local_config();
    EXPECT_EQ(first.text("ssl"), "false");
    write_file(config_file(), "ssl = true\n");
    EXPECT_EQ(&get_local_config(), &first);
    EXPECT_EQ(get_local_config().text("ssl"), "false");
}

TEST_F(UtilProcessConfigTest, AFailedReadIsNotRemembered) {
    write_file(config_file(), "retry_connection_interval = soon\n");
    EXPECT_THROW(get_local_config(), ConfigError);
    EXPECT_THROW(get_local_config(), ConfigError);
    write_file(config_file(), "retry_connection_interval = 60\n");
    EXPECT_EQ(get_local_config().integer("retry_connection_interval"), 60);
}
