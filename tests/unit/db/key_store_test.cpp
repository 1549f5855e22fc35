// libsecret is loaded only when the Secret Service is asked, and a library that cannot be
// loaded leaves the key in the key file. Each test case runs in its own process, so what is
// mapped at its start is what the binary itself links.
#include "db/key_store.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "const/db_const.h"
#include "db_fixture.h"

namespace dc = tilvo::db_const;
namespace fs = std::filesystem;
using namespace tilvo::db;
using namespace tilvo::db::testing;

namespace {

const char* const SECRET_LIBRARY = "libsecret-1.so.0";
const char* const MISSING_LIBRARY = "libtilvo-no-such-library.so.0";

bool mapped(const char* library) {
    void* h = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (h) ::dlclose(h);  // drops only the reference RTLD_NOLOAD took
    return h != nullptr;
}

// A bus address that names no socket: libsecret, once loaded, fails at once to connect.
std::string absent_bus(const TempDir& dir) { return "unix:path=" + (dir.path() / "no-bus").string(); }

class DbKeyStoreLoading : public ::testing::Test {
protected:
    std::string log_text() const { return logs_.error_log(); }

    TempDir dir_;
    LogCapture logs_{dir_ / "logs"};
};

// Why the vault's lookup failed; empty when it did not throw VaultUnavailable.
std::string refusal(KeyVault& vault) {
    try {
        vault.lookup();
    } catch (const VaultUnavailable& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST_F(DbKeyStoreLoading, WithoutASessionBusNothingOfLibsecretIsEverMapped) {
    ScopedEnv env = without_session_bus();
    for (const char* lib : {SECRET_LIBRARY, "libglib-2.0.so.0", "libgio-2.0.so.0", "libgobject-2.0.so.0"}) {
        EXPECT_FALSE(mapped(lib)) << lib << " is linked into the process";
    }
    auto protector = make_platform_protector(dir_.path());
    EXPECT_EQ(protector->unprotect(protector->protect("value")), "value");
    EXPECT_TRUE(fs::exists(dir_.path() / dc::KEY_FNAME));
    EXPECT_FALSE(mapped(SECRET_LIBRARY));
    EXPECT_FALSE(mapped("libglib-2.0.so.0"));
}

// The real library is loaded by the first call that finds a bus; its failure to reach the
// bus is a Secret Service that does not answer.
TEST_F(DbKeyStoreLoading, WithABusLibsecretIsLoadedAndAnUnreachableBusFallsBack) {
    ScopedEnv env{{dc::ENV_DBUS_SESSION, absent_bus(dir_)}};
    auto vault = make_secret_service_vault(dc::SECRET_SERVICE_TIMEOUT_MS);
    EXPECT_FALSE(mapped(SECRET_LIBRARY));
    EXPECT_THROW(vault->lookup(), VaultUnavailable);
    EXPECT_TRUE(mapped(SECRET_LIBRARY));

    KeySet ks = load_key(vault.get(), dir_.path());
    EXPECT_EQ(ks.source, KeySource::key_file);
    EXPECT_EQ(ks.key_file, dir_.path() / dc::KEY_FNAME);
    EXPECT_EQ(ks.keys, std::vector<std::string>{*read_key_file(ks.key_file)});
}

TEST_F(DbKeyStoreLoading, ALibraryThatCannotBeLoadedLeavesTheKeyInTheKeyFileAndSaysSoOnce) {
    ScopedEnv env{{dc::ENV_DBUS_SESSION, absent_bus(dir_)}};
    auto vault = make_secret_service_vault(dc::SECRET_SERVICE_TIMEOUT_MS, MISSING_LIBRARY);
    const std::string first = refusal(*vault);
    EXPECT_NE(first.find(MISSING_LIBRARY), std::string::npos) << first;
    EXPECT_THROW(vault->store("x"), VaultUnavailable);
    EXPECT_EQ(refusal(*vault), first);  // the failure is kept, not retried
    const std::string before = log_text();

    KeySet ks = load_key(vault.get(), dir_.path());
    EXPECT_EQ(ks.source, KeySource::key_file);
    ASSERT_TRUE(fs::exists(dir_.path() / dc::KEY_FNAME));
    EXPECT_EQ(ks.keys, std::vector<std::string>{*read_key_file(dir_.path() / dc::KEY_FNAME)});
    // The key stays where it is at the next start.
    EXPECT_EQ(load_key(vault.get(), dir_.path()).keys, ks.keys);

    const std::string log = log_text().substr(before.size());
    EXPECT_EQ(count_of(log, "Secret Service not available: " + first), 2u) << log;  // one per load_key
    EXPECT_FALSE(mapped(SECRET_LIBRARY));
}
