#pragma once
// Where the key that protects secrets at rest lives on Linux: one item of the desktop's
// Secret Service (found by its attribute), or, when no Secret Service answers, the key file
// "db.key" in the configuration folder, created readable by its user only.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/secret.h"

namespace tilvo::db {

// The desktop credential store that keeps the key (the Secret Service on Linux).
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

// The Secret Service through libsecret. Every call gives up after timeout_ms. When there is
// no session bus to talk to (no DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus), every
// call fails at once, so nothing ever waits for a bus that is not there.
// libsecret is not linked: it is loaded (once per process, never unloaded) by the first call
// that finds a session bus. A library that cannot be loaded makes every call throw
// VaultUnavailable with the loader's reason, as a Secret Service that does not answer.
std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms);
// The same, loading the library of that name ("libsecret-1.so.0" above).
std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms, const std::string& library);

enum class KeySource { secret_service, key_file };

struct KeySet {
    std::vector<std::string> keys;  // 32-byte keys; the first protects new values
    KeySource source = KeySource::key_file;
    std::filesystem::path key_file;  // the key file, when one exists or was made
};

// Finds or makes the key:
// - the vault answers and holds the item: its key (and the key file's, if a different one
//   exists, for values protected while the vault was away);
// - the vault answers without an item: the key file's key if there is one, else a new one,
//   stored in the vault; if the vault refuses to store it, the key file is used;
// - the vault does not answer (or vault is null): the key file's key, made when missing.
// A malformed key file or vault item throws SecretError rather than being replaced, so a key
// in use is never lost.
KeySet load_key(KeyVault* vault, const std::filesystem::path& config_dir);

// The key file's key, or nothing when the file does not exist. Throws SecretError.
std::optional<std::string> read_key_file(const std::filesystem::path& file);
// Creates the key file (mode 0600) holding the key, unless one appeared meanwhile, and
// returns the key the file then holds. Throws SecretError.
std::string create_key_file(const std::filesystem::path& file, const std::string& key);

// The protector of this platform: AES-256-GCM with the key from load_key over the Secret
// Service. Logs which key store is in use.
std::shared_ptr<SecretProtector> make_platform_protector(const std::filesystem::path& config_dir);

}  // namespace tilvo::db
