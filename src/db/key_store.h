#pragma once
// Where the key that protects secrets at rest lives: one item of the system's credential store
// (the desktop's Secret Service, found by its attribute; DPAPI on Windows), or, when that store
// does not answer, the key file "db.key" in the configuration folder, readable by its user only.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/secret.h"
#include "platform/key_vault.h"

namespace tilvo::db {

// The desktop credential store that keeps the key (platform/key_vault.h).
using platform::KeyVault;
using platform::VaultUnavailable;
#if !defined(_WIN32)
using platform::make_secret_service_vault;
#endif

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

// The protector of this platform: AES-256-GCM with the key from load_key over the system's
// credential store. Logs which key store is in use.
std::shared_ptr<SecretProtector> make_platform_protector(const std::filesystem::path& config_dir);

}  // namespace tilvo::db
