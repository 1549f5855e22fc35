// The key that protects secrets at rest, kept with DPAPI for the user: the real Win32 calls.
#include <gtest/gtest.h>

#include "const/db_const.h"
#include "db/key_store.h"
#include "win_support.h"

namespace tilvo::win_test {
namespace {

namespace dc = db_const;

TEST(WindowsKeyStore, TheDpapiVaultKeepsTheKeyEncryptedAndAnUnreadableItemIsAnAbsentStore) {
    TempDir dir;
    const fs::path file = dir / "db.key.dpapi";
    auto vault = platform::make_dpapi_vault(file);
    EXPECT_EQ(vault->lookup(), std::nullopt);  // no item yet

    const std::string key_text = "c2VjcmV0IGtleSB0ZXh0IG9mIHRoZSB0ZXN0";
    vault->store(key_text);
    EXPECT_EQ(vault->lookup(), key_text);
    EXPECT_EQ(read_file(file).find(key_text), std::string::npos) << "the key is stored encrypted";
    EXPECT_FALSE(fs::exists(dir / "db.key.dpapi.new"));

    vault->store(key_text + "2");  // replaced, not appended
    EXPECT_EQ(platform::make_dpapi_vault(file)->lookup(), key_text + "2");

    write_file(file, "not a DPAPI blob");
    EXPECT_THROW(vault->lookup(), platform::VaultUnavailable);
}

TEST(WindowsKeyStore, TheProtectorKeepsItsKeyWithDpapiAndReadsItBackInTheNextProcess) {
    TempDir dir;
    std::string stored;
    {
        auto protector = db::make_platform_protector(dir.path());
        stored = protector->protect("token-123");
    }
    EXPECT_TRUE(fs::exists(dir / dc::DPAPI_KEY_FNAME));
    EXPECT_FALSE(fs::exists(dir / dc::KEY_FNAME)) << "no key file while DPAPI answers";
    auto again = db::make_platform_protector(dir.path());
    EXPECT_EQ(again->unprotect(stored), "token-123");

    // DPAPI's item unreadable: the key file is used, and the item is left as it is (never
    // replaced by a new key).
    write_file(dir / dc::DPAPI_KEY_FNAME, "garbage");
    auto vault = platform::make_system_vault(dir.path());
    const db::KeySet keys = db::load_key(vault.get(), dir.path());
    EXPECT_EQ(keys.source, db::KeySource::key_file);
    EXPECT_TRUE(fs::exists(dir / dc::KEY_FNAME));
    EXPECT_EQ(read_file(dir / dc::DPAPI_KEY_FNAME), "garbage");
}

}  // namespace
}  // namespace tilvo::win_test
