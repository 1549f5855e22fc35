// The key in a real Secret Service: run inside a private D-Bus session with an unlocked
// gnome-keyring (see run_with_keyring.sh), never against the user's own keyring.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "const/db_const.h"
#include "db/db.h"
#include "db/key_store.h"
#include "db_fixture.h"

namespace dc = tilvo::db_const;
namespace fs = std::filesystem;
using namespace tilvo::db;
using namespace tilvo::db::testing;

namespace {

// Output of a command, through the real secret-tool client.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

std::string item_in_keyring() {
    return run(std::string("secret-tool lookup ") + dc::SECRET_ATTRIBUTE + " " + dc::SECRET_ATTRIBUTE_VALUE);
}

class DbSecretService : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv(dc::ENV_DBUS_SESSION);
        ASSERT_TRUE(bus && *bus) << "needs the private session of run_with_keyring.sh";
        run(std::string("secret-tool clear ") + dc::SECRET_ATTRIBUTE + " " + dc::SECRET_ATTRIBUTE_VALUE);
        vault_ = make_secret_service_vault(dc::SECRET_SERVICE_TIMEOUT_MS);
    }
    void TearDown() override { reset_for_tests(); }

    TempDir dir_;
    std::unique_ptr<KeyVault> vault_;
};

}  // namespace

TEST_F(DbSecretService, NewKeyIsStoredInTheSecretServiceAndFoundAgain) {
    EXPECT_FALSE(vault_->lookup());
    KeySet first = load_key(vault_.get(), dir_.path());
    EXPECT_EQ(first.source, KeySource::secret_service);
    ASSERT_EQ(first.keys.size(), 1u);
    EXPECT_FALSE(fs::exists(dir_.path() / "db.key"));  // no copy on disk
    EXPECT_EQ(item_in_keyring(), base64_encode(first.keys[0]));

    KeySet again = load_key(vault_.get(), dir_.path());
    EXPECT_EQ(again.source, KeySource::secret_service);
    EXPECT_EQ(again.keys, first.keys);
}

// A key file left while no Secret Service answered is taken over, so its values still read.
TEST_F(DbSecretService, AnExistingKeyFileIsTakenOver) {
    const std::string file_key = create_key_file(dir_.path() / "db.key", random_bytes(32));
    KeySet ks = load_key(vault_.get(), dir_.path());
    EXPECT_EQ(ks.source, KeySource::secret_service);
    EXPECT_EQ(ks.keys, std::vector<std::string>{file_key});
    EXPECT_EQ(item_in_keyring(), base64_encode(file_key));
}

TEST_F(DbSecretService, KeysOfBothPlacesReadWhenTheyDiffer) {
    KeySet in_vault = load_key(vault_.get(), dir_.path());
    const std::string file_key = create_key_file(dir_.path() / "db.key", random_bytes(32));
    KeySet ks = load_key(vault_.get(), dir_.path());
    EXPECT_EQ(ks.keys, (std::vector<std::string>{in_vault.keys[0], file_key}));
}

TEST_F(DbSecretService, DatabaseUsesTheSecretServiceKey) {
    LogCapture logs{dir_ / "logs"};
    const auto db = dir_.path() / "pelnor_edit.db";
    reset_for_tests(db, nullptr);
    create();
    add_cfs_user("alice", "https://fs", "dev-1");
    update_user_with_device_id("token-in-keyring", "dev-1");
    EXPECT_FALSE(fs::exists(dir_.path() / "db.key"));
    EXPECT_EQ(read_file(db).find("token-in-keyring"), std::string::npos);
    reset_for_tests(db, nullptr);  // the key is found again in the keyring
    EXPECT_EQ(get_cfs_access_token("alice", "https://fs"), "token-in-keyring");
    const std::string log = logs.error_log();
    EXPECT_NE(log.find("Secrets at rest are protected with a key kept in the Secret Service"), std::string::npos);
}

// With the bus taken from the environment the Secret Service is not asked at all.
TEST_F(DbSecretService, WithoutTheBusInTheEnvironmentTheKeyFileIsUsed) {
    const KeySet ks = [&] {
        ScopedEnv no_bus = without_session_bus();
        return load_key(vault_.get(), dir_.path());
    }();  // the bus is back for the keyring check below
    EXPECT_EQ(ks.source, KeySource::key_file);
    EXPECT_TRUE(fs::exists(dir_.path() / "db.key"));
    EXPECT_EQ(item_in_keyring(), "");
}
