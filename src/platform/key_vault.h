#pragma once
// The desktop credential store that keeps the key protecting secrets at rest: the Secret
// Service on Linux and other POSIX desktops (linux/secret_service_vault.cpp), DPAPI for the
// user on Windows (windows/dpapi_vault.cpp). The key file fallback is the database's own.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tilvo::platform {

class KeyVault {
public:
    virtual ~KeyVault() = default;
    // The stored key text, or nothing when there is no item. Throws VaultUnavailable when
    // the store does not answer.
    virtual std::optional<std::string> lookup() = 0;
    // Stores the key text in the one item. Throws VaultUnavailable on failure.
    virtual void store(const std::string& secret) = 0;
};

class VaultUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The store of this system for a service whose configuration folder is `config_dir`.
std::unique_ptr<KeyVault> make_system_vault(const std::filesystem::path& config_dir);
// Its log line when the key lives there.
extern const char* const SYSTEM_VAULT_IN_USE;

#if !defined(_WIN32)
// The Secret Service through libsecret. Every call gives up after timeout_ms. When there is
// no session bus to talk to (no DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus), every
// call fails at once, so nothing ever waits for a bus that is not there.
// libsecret is not linked: it is loaded (once per process, never unloaded) by the first call
// that finds a session bus. A library that cannot be loaded makes every call throw
// VaultUnavailable with the loader's reason, as a Secret Service that does not answer.
std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms);
// The same, loading the library of that name ("libsecret-1.so.0" above).
std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms, const std::string& library);
#else
// The key text encrypted with DPAPI for the current user (CryptProtectData) in `file`; a file
// that is missing is no item, one that does not decrypt makes the vault unavailable.
std::unique_ptr<KeyVault> make_dpapi_vault(const std::filesystem::path& file);
#endif

}  // namespace tilvo::platform
