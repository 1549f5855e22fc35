#include "db/key_store.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "const/client_const.h"
#include "const/db_const.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/paths.h"
#include "util/path_text.h"

namespace tilvo::db {

namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

// ---- key text ------------------------------------------------------------------------

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string decode_key(const std::string& text, const std::string& where) {
    std::string key;
    try {
        key = base64_decode(trim(text));
    } catch (const SecretError&) {
        key.clear();
    }
    if (key.size() != dc::KEY_BYTES) throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_MALFORMED), where));
    return key;
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

std::optional<std::string> read_key_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_MALFORMED), util::utf8_text(file)));
    std::ostringstream ss;
    ss << in.rdbuf();
    return decode_key(ss.str(), util::utf8_text(file));
}

std::string create_key_file(const fs::path& file, const std::string& key) {
    // Written in full under a private name, then linked into place: the key file is never
    // seen half written, and one that appeared meanwhile wins.
    std::string suffix;
    for (unsigned char c : random_bytes(6)) suffix += fmt::format("{:02x}", c);
    fs::path tmp = file;
    tmp += util::path_from_utf8(fmt::format(".{}.{}.tmp", platform::process_id(), suffix));
    const int fd = platform::create_private_file(tmp);
    if (fd < 0) throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), util::utf8_text(file), errno_text(errno)));
    try {
        platform::write_all(fd, base64_encode(key) + "\n");
        if (!platform::sync_file(fd)) {
            throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), util::utf8_text(file), errno_text(errno)));
        }
    } catch (const std::system_error& e) {
        ::close(fd);
        util::silent_remove(tmp);
        throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), util::utf8_text(file), errno_text(e.code().value())));
    } catch (...) {
        ::close(fd);
        util::silent_remove(tmp);
        throw;
    }
    ::close(fd);
    bool published = false;
    try {
        published = platform::publish_new_file(tmp, file);
    } catch (const std::system_error& e) {
        throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), util::utf8_text(file), e.code().message()));
    }
    if (!published) {
        if (auto existing = read_key_file(file)) return *existing;
        throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), util::utf8_text(file), errno_text(EEXIST)));
    }
    return key;
}

KeySet load_key(KeyVault* vault, const fs::path& config_dir) {
    const fs::path file = config_dir / dc::KEY_FNAME;
    const std::optional<std::string> file_key = read_key_file(file);
    if (vault) {
        try {
            if (auto item = vault->lookup()) {
                KeySet ks{{decode_key(*item, dc::SECRET_LABEL)}, KeySource::secret_service, {}};
                if (file_key && *file_key != ks.keys.front()) {
                    ks.keys.push_back(*file_key);
                    ks.key_file = file;
                }
                return ks;
            }
            std::string key = file_key ? *file_key : random_bytes(dc::KEY_BYTES);
            try {
                vault->store(base64_encode(key));
                return KeySet{{key}, KeySource::secret_service, file_key ? file : fs::path()};
            } catch (const VaultUnavailable& e) {
                log::warn(dc::MSG_SECRET_SERVICE_STORE_FAILED, client_const::CTX_DB, std::string(e.what()));
            }
            if (!file_key) key = create_key_file(file, key);
            return KeySet{{key}, KeySource::key_file, file};
        } catch (const VaultUnavailable& e) {
            log::info(dc::MSG_SECRET_SERVICE_UNAVAILABLE, client_const::CTX_DB, std::string(e.what()));
        }
    }
    std::string key = file_key ? *file_key : create_key_file(file, random_bytes(dc::KEY_BYTES));
    return KeySet{{key}, KeySource::key_file, file};
}

std::shared_ptr<SecretProtector> make_platform_protector(const fs::path& config_dir) {
    auto vault = platform::make_system_vault(config_dir);
    KeySet ks = load_key(vault.get(), config_dir);
    if (ks.source == KeySource::secret_service) {
        log::info(platform::SYSTEM_VAULT_IN_USE, client_const::CTX_DB);
    } else {
        log::info(dc::MSG_KEY_FILE, client_const::CTX_DB, util::utf8_text(ks.key_file));
    }
    return std::make_shared<AesGcmProtector>(std::move(ks.keys));
}

}  // namespace tilvo::db
