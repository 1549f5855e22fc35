#include "db/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "const/client_const.h"
#include "const/db_const.h"
#include "log/log.h"

namespace tilvo::db {

namespace dc = tilvo::db_const;
namespace fs = std::filesystem;

namespace {

// ---- Secret Service ------------------------------------------------------------------

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = dc::SECRET_SCHEMA_NAME;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = dc::SECRET_ATTRIBUTE;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

bool session_bus_reachable() {
    const char* addr = std::getenv(dc::ENV_DBUS_SESSION);
    if (addr && *addr) return true;
    // Without an address GDBus uses $XDG_RUNTIME_DIR/bus, and failing that would try to
    // launch a bus of its own: only go on when that socket is there.
    const char* runtime = std::getenv(dc::ENV_XDG_RUNTIME_DIR);
    if (!runtime || !*runtime) return false;
    std::error_code ec;
    return fs::exists(fs::path(runtime) / dc::DBUS_RUNTIME_BUS, ec);
}

// Outcome of one libsecret call, shared with the thread that makes it.
struct CallState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> value;
    std::string error;  // empty when the call succeeded
    GCancellable* cancel = g_cancellable_new();
    ~CallState() { g_object_unref(cancel); }
};

using SecretCall = std::function<std::optional<std::string>(GCancellable*, GError**)>;

// Runs a blocking libsecret call on its own thread and waits at most timeout_ms for it; then
// cancels it and waits once more. A call that still does not end is left to finish alone.
std::optional<std::string> call_with_timeout(SecretCall call, int timeout_ms) {
    auto st = std::make_shared<CallState>();
    std::thread([st, call = std::move(call)] {
        GError* err = nullptr;
        std::optional<std::string> value = call(st->cancel, &err);
        std::lock_guard lk(st->m);
        if (err) {
            st->error = err->message ? err->message : "error";
            g_error_free(err);
        } else {
            st->value = std::move(value);
        }
        st->done = true;
        st->cv.notify_all();
    }).detach();

    std::unique_lock lk(st->m);
    const auto limit = std::chrono::milliseconds(timeout_ms);
    if (!st->cv.wait_for(lk, limit, [&] { return st->done; })) {
        g_cancellable_cancel(st->cancel);
        if (!st->cv.wait_for(lk, limit, [&] { return st->done; })) {
            throw VaultUnavailable("no answer from the Secret Service");
        }
    }
    if (!st->error.empty()) throw VaultUnavailable(st->error);
    return st->value;
}

class SecretServiceVault : public KeyVault {
public:
    explicit SecretServiceVault(int timeout_ms) : timeout_ms_(timeout_ms) {}

    std::optional<std::string> lookup() override {
        require_bus();
        return call_with_timeout(
            [](GCancellable* cancel, GError** err) -> std::optional<std::string> {
                gchar* pw = secret_password_lookup_sync(key_schema(), cancel, err, dc::SECRET_ATTRIBUTE,
                                                        dc::SECRET_ATTRIBUTE_VALUE, nullptr);
                if (!pw) return std::nullopt;
                std::string out(pw);
                secret_password_free(pw);
                return out;
            },
            timeout_ms_);
    }

    void store(const std::string& secret) override {
        require_bus();
        call_with_timeout(
            [secret](GCancellable* cancel, GError** err) -> std::optional<std::string> {
                secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, dc::SECRET_LABEL,
                                           secret.c_str(), cancel, err, dc::SECRET_ATTRIBUTE,
                                           dc::SECRET_ATTRIBUTE_VALUE, nullptr);
                return std::nullopt;
            },
            timeout_ms_);
    }

private:
    static void require_bus() {
        if (!session_bus_reachable()) throw VaultUnavailable("no session bus");
    }

    int timeout_ms_;
};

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

void write_all(int fd, const std::string& data, const fs::path& file) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), file.string(), errno_text(errno)));
        }
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms) {
    return std::make_unique<SecretServiceVault>(timeout_ms);
}

std::optional<std::string> read_key_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_MALFORMED), file.string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    return decode_key(ss.str(), file.string());
}

std::string create_key_file(const fs::path& file, const std::string& key) {
    // Written in full under a private name, then linked into place: the key file is never
    // seen half written, and one that appeared meanwhile wins.
    std::string suffix;
    for (unsigned char c : random_bytes(6)) suffix += fmt::format("{:02x}", c);
    fs::path tmp = file;
    tmp += "." + std::to_string(::getpid()) + "." + suffix + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, dc::KEY_FILE_MODE);
    if (fd < 0) throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), file.string(), errno_text(errno)));
    try {
        if (::fchmod(fd, dc::KEY_FILE_MODE) != 0) {
            throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), file.string(), errno_text(errno)));
        }
        write_all(fd, base64_encode(key) + "\n", file);
        if (::fsync(fd) != 0) {
            throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), file.string(), errno_text(errno)));
        }
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    int rc = ::link(tmp.c_str(), file.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        if (err == EEXIST) {
            if (auto existing = read_key_file(file)) return *existing;
        }
        throw SecretError(fmt::format(fmt::runtime(dc::ERR_KEY_FILE_IO), file.string(), errno_text(err)));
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
    auto vault = make_secret_service_vault(dc::SECRET_SERVICE_TIMEOUT_MS);
    KeySet ks = load_key(vault.get(), config_dir);
    if (ks.source == KeySource::secret_service) {
        log::info(dc::MSG_KEY_SECRET_SERVICE, client_const::CTX_DB);
    } else {
        log::info(dc::MSG_KEY_FILE, client_const::CTX_DB, ks.key_file.string());
    }
    return std::make_shared<AesGcmProtector>(std::move(ks.keys));
}

}  // namespace tilvo::db
