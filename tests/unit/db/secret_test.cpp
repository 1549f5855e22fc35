// Secrets at rest: the protector, the key file, and what the database file holds.
#include "db/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

const std::string TOKEN = "oauth-Zq81-secret-token-value";
const std::string COOKIES = R"({"session": "s3cr3t-cookie-value"})";

// Flips one bit of the decoded value at `pos` (negative: from the end) and encodes again.
std::string flip(const std::string& stored, long pos) {
    std::string raw = base64_decode(stored.substr(4));
    std::size_t i = pos >= 0 ? static_cast<std::size_t>(pos) : raw.size() - static_cast<std::size_t>(-pos);
    raw[i] = static_cast<char>(raw[i] ^ 0x01);
    return "tv1:" + base64_encode(raw);
}

}  // namespace

TEST(DbSecretCipher, RoundTripsEveryKindOfValue) {
    AesGcmProtector p({random_bytes(32)});
    const std::string values[] = {"", "a", TOKEN, COOKIES, "caf\xc3\xa9 \xe2\x82\xac", std::string("\0bin\xff\0", 6),
                                  std::string(100000, 'z')};
    for (const auto& v : values) {
        std::string stored = p.protect(v);
        EXPECT_TRUE(stored.starts_with("tv1:"));
        EXPECT_TRUE(p.is_protected(stored));
        EXPECT_EQ(p.unprotect(stored), v);
        EXPECT_EQ(reveal(p, stored), v);
    }
    // A fresh nonce each time: the same value is never stored the same way twice.
    EXPECT_NE(p.protect(TOKEN), p.protect(TOKEN));
    // Plain values of an earlier version are not protected and are revealed as they are.
    for (const std::string& plain : {TOKEN, COOKIES, std::string("")}) {
        EXPECT_FALSE(p.is_protected(plain));
        EXPECT_EQ(reveal(p, plain), plain);
    }
}

TEST(DbSecretCipher, TamperedOrForeignValuesRaise) {
    AesGcmProtector p({random_bytes(32)});
    const std::string good = p.protect(TOKEN);
    std::string other_key = AesGcmProtector({random_bytes(32)}).protect(TOKEN);
    const std::string cases[] = {
        flip(good, 0),                       // nonce
        flip(good, 15),                      // ciphertext
        flip(good, -1),                      // tag
        good.substr(0, good.size() - 4),     // truncated
        "tv1:" + base64_encode("short"),     // too short for nonce and tag
        "tv1:not*base64!",                   // not base64
        "tv1:",                              // nothing
        other_key,                           // another key
    };
    for (const auto& c : cases) EXPECT_THROW(reveal(p, c), SecretError) << c;
}

TEST(DbSecretCipher, EveryKnownKeyReadsAndTheFirstProtects) {
    std::string k1 = random_bytes(32), k2 = random_bytes(32);
    std::string by_k2 = AesGcmProtector({k2}).protect(TOKEN);
    AesGcmProtector both({k1, k2});
    EXPECT_EQ(both.unprotect(by_k2), TOKEN);
    EXPECT_EQ(AesGcmProtector({k1}).unprotect(both.protect(COOKIES)), COOKIES);
    EXPECT_THROW(AesGcmProtector({"short"}), SecretError);
}

TEST(DbSecretBase64, KnownValues) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_encode(plain), text);
        EXPECT_EQ(base64_decode(text), plain);
    }
    EXPECT_THROW(base64_decode("abc"), SecretError);
}

TEST(DbSecretKeyFile, CreatedPrivateAndReadAgain) {
    TempDir dir;
    KeySet first = load_key(nullptr, dir.path());
    EXPECT_EQ(first.source, KeySource::key_file);
    EXPECT_EQ(first.key_file, dir.path() / "db.key");
    ASSERT_EQ(first.keys.size(), 1u);
    EXPECT_EQ(first.keys[0].size(), 32u);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(first.key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(load_key(nullptr, dir.path()).keys, first.keys);
    // Only the key file itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DbSecretKeyFile, AMalformedKeyFileRaisesAndIsKept) {
    TempDir dir;
    const auto file = dir.path() / "db.key";
    for (const std::string& content : {std::string("garbage"), base64_encode("too short"), std::string("")}) {
        write_file(file, content);
        EXPECT_THROW(load_key(nullptr, dir.path()), SecretError);
        EXPECT_EQ(read_file(file), content);
    }
}

TEST(DbSecretKeyFile, AKeyFileThatAppearedMeanwhileWins) {
    TempDir dir;
    const auto file = dir.path() / "db.key";
    std::string existing = create_key_file(file, std::string(32, 'a'));
    EXPECT_EQ(create_key_file(file, std::string(32, 'b')), existing);
    EXPECT_EQ(*read_key_file(file), std::string(32, 'a'));
}

TEST(DbSecretKeyFile, WithoutASessionBusTheKeyFileIsUsed) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps the key with DPAPI (tests/windows/key_store_test.cpp)";
#else
    ScopedEnv no_bus = without_session_bus();
    TempDir dir;
    EXPECT_THROW(make_secret_service_vault(dc::SECRET_SERVICE_TIMEOUT_MS)->lookup(), VaultUnavailable);
    LogCapture logs{dir / "logs"};
    auto p = make_platform_protector(dir.path());
    const std::string stored = p->protect(TOKEN);
    EXPECT_TRUE(fs::exists(dir.path() / "db.key"));
    EXPECT_EQ(make_platform_protector(dir.path())->unprotect(stored), TOKEN);  // same key again
    std::string log = logs.error_log();
    EXPECT_NE(log.find("Secrets at rest are protected with the key file " + (dir.path() / "db.key").string()),
              std::string::npos);
#endif
}

namespace {

class DbSecretsAtRest : public DbFixture {};

}  // namespace

TEST_F(DbSecretsAtRest, StoredColumnsNeverHoldThePlainValues) {
    add_cfs_user("alice", "https://fs", "dev-1");
    update_user_with_device_id(TOKEN, "dev-1");
    set_cookies(1, COOKIES);

    const std::string token_col = as_text(raw("SELECT access_token FROM user"));
    const std::string cookie_col = as_text(raw("SELECT cookies FROM cookies"));
    for (const auto& col : {token_col, cookie_col}) {
        EXPECT_TRUE(col.starts_with("tv1:")) << col;
        EXPECT_EQ(col.find("secret"), std::string::npos) << col;
    }
    const std::string file = read_file(db_path_);
    EXPECT_EQ(file.find(TOKEN), std::string::npos);
    EXPECT_EQ(file.find("s3cr3t-cookie-value"), std::string::npos);
    EXPECT_NE(file.find("dev-1"), std::string::npos);  // device ids are stored as they are

    EXPECT_EQ(get_cfs_access_token("alice", "https://fs"), TOKEN);
    EXPECT_EQ(get_user_with_device_id("dev-1").access_token, TOKEN);
    EXPECT_EQ(get_user_details(1)->access_token, TOKEN);
    EXPECT_EQ(get_all_cfs_users()[0].access_token, TOKEN);
    EXPECT_EQ(get_cookies(1), COOKIES);
}

TEST_F(DbSecretsAtRest, PlainLegacyRowsAreReadAndProtectedAtTheNextWrite) {
    exec(dc::SQL_INSERT_USER, {"CFS", "old", "https://fs", TOKEN, "dev-old"});
    exec(dc::SQL_INSERT_COOKIES, {Blob{COOKIES}, 1});  // earlier versions stored bytes
    exec(dc::SQL_INSERT_COOKIES, {std::string("{}"), 2});  // or the text "{}"
    EXPECT_EQ(get_cfs_access_token("old", "https://fs"), TOKEN);
    EXPECT_EQ(get_user_with_device_id("dev-old").access_token, TOKEN);
    EXPECT_EQ(get_cookies(1), COOKIES);
    EXPECT_EQ(get_cookies(2), "{}");

    update_user_with_device_id(TOKEN, "dev-old");
    set_cookies(1, COOKIES);
    EXPECT_TRUE(as_text(raw("SELECT access_token FROM user")).starts_with("tv1:"));
    EXPECT_TRUE(as_text(raw("SELECT cookies FROM cookies WHERE local_user_id = 1")).starts_with("tv1:"));
    EXPECT_EQ(get_cfs_access_token("old", "https://fs"), TOKEN);
    EXPECT_EQ(get_cookies(1), COOKIES);
}

TEST_F(DbSecretsAtRest, ATamperedProtectedValueRaises) {
    add_cfs_user("alice", "https://fs", "dev-1");
    update_user_with_device_id(TOKEN, "dev-1");
    set_cookies(1, COOKIES);
    exec("UPDATE user SET access_token = ?", {flip(as_text(raw("SELECT access_token FROM user")), 20)});
    exec("UPDATE cookies SET cookies = ?", {flip(as_text(raw("SELECT cookies FROM cookies")), -3)});
    EXPECT_THROW(get_cfs_access_token("alice", "https://fs"), SecretError);
    EXPECT_THROW(get_user_with_device_id("dev-1"), SecretError);
    EXPECT_THROW(get_user_details(1), SecretError);
    EXPECT_THROW(get_cookies(1), SecretError);
    // Columns that are not secrets still read.
    EXPECT_EQ(get_uuid("alice", "https://fs"), "dev-1");
}

// Without an injected protector the platform's is made, its key file beside the database.
TEST_F(DbSecretsAtRest, PlatformProtectorWithoutBusKeepsItsKeyBesideTheDatabase) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps the key with DPAPI (tests/windows/key_store_test.cpp)";
#else
    ScopedEnv no_bus = without_session_bus();
    reset_for_tests(db_path_, nullptr);
    add_cfs_user("alice", "https://fs", "dev-1");
    update_user_with_device_id(TOKEN, "dev-1");
    EXPECT_TRUE(fs::exists(dir_.path() / "db.key"));
    reset_for_tests(db_path_, nullptr);  // a new process: the key comes from the file again
    EXPECT_EQ(get_cfs_access_token("alice", "https://fs"), TOKEN);
#endif
}
