#include "platform/thread.h"
#include "db/key_store.h"

#include <dlfcn.h>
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
#include <map>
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

// ---- libsecret, loaded on first use -------------------------------------------------

// libsecret brings GLib, GIO, GObject and their own dependencies with it: it is loaded only
// when the Secret Service is actually asked, so a service that keeps its key in the key file
// never maps any of them.

// The libsecret and GLib calls the vault makes, resolved from the loaded library (dlsym on
// its handle also finds the GLib functions of the libraries it depends on).
struct SecretApi {
    decltype(&secret_password_lookup_sync) password_lookup_sync = nullptr;
    decltype(&secret_password_store_sync) password_store_sync = nullptr;
    decltype(&secret_password_free) password_free = nullptr;
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
};

// The outcome of loading one library: its calls, or why it could not be used.
struct LoadedApi {
    std::optional<SecretApi> api;
    std::string error;
};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn& out, std::string& error) {
    ::dlerror();
    void* sym = ::dlsym(lib, name);
    if (!sym) {
        const char* e = ::dlerror();
        error = e ? e : name;
        return false;
    }
    out = reinterpret_cast<Fn>(sym);
    return true;
}

LoadedApi open_secret_api(const std::string& library) {
    LoadedApi out;
    void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = ::dlerror();
        out.error = e ? e : library;
        return out;
    }
    // Never closed: a call given up on may still be running inside it, and GLib cannot be
    // unloaded once its types are registered.
    SecretApi api;
    if (resolve(lib, "secret_password_lookup_sync", api.password_lookup_sync, out.error) &&
        resolve(lib, "secret_password_store_sync", api.password_store_sync, out.error) &&
        resolve(lib, "secret_password_free", api.password_free, out.error) &&
        resolve(lib, "g_cancellable_new", api.cancellable_new, out.error) &&
        resolve(lib, "g_cancellable_cancel", api.cancellable_cancel, out.error) &&
        resolve(lib, "g_object_unref", api.object_unref, out.error) &&
        resolve(lib, "g_error_free", api.error_free, out.error)) {
        out.api = api;
    }
    return out;
}

// Loads each library once per process; a failure is kept as well, so it is not retried.
const LoadedApi& secret_api(const std::string& library) {
    static std::mutex m;
    static std::map<std::string, LoadedApi> loaded;
    std::lock_guard lk(m);
    auto it = loaded.find(library);
    if (it == loaded.end()) it = loaded.emplace(library, open_secret_api(library)).first;
    return it->second;
}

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
    explicit CallState(const SecretApi& a) : api(a), cancel(a.cancellable_new()) {}
    ~CallState() { api.object_unref(cancel); }
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;

    const SecretApi api;
    GCancellable* const cancel;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> value;
    std::string error;  // empty when the call succeeded
};

using SecretCall = std::function<std::optional<std::string>(const SecretApi&, GCancellable*, GError**)>;

// Runs a blocking libsecret call on its own thread and waits at most timeout_ms for it; then
// cancels it and waits once more. A call that still does not end is left to finish alone.
std::optional<std::string> call_with_timeout(const SecretApi& api, SecretCall call, int timeout_ms) {
    auto st = std::make_shared<CallState>(api);
    std::thread([st, call = std::move(call)] {
        platform::set_thread_name(db_const::SECRETS_THREAD_NAME);
        GError* err = nullptr;
        std::optional<std::string> value = call(st->api, st->cancel, &err);
        std::lock_guard lk(st->m);
        if (err) {
            st->error = err->message ? err->message : "error";
            st->api.error_free(err);
        } else {
            st->value = std::move(value);
        }
        st->done = true;
        st->cv.notify_all();
    }).detach();

    std::unique_lock lk(st->m);
    const auto limit = std::chrono::milliseconds(timeout_ms);
    if (!st->cv.wait_for(lk, limit, [&] { return st->done; })) {
        st->api.cancellable_cancel(st->cancel);
        if (!st->cv.wait_for(lk, limit, [&] { return st->done; })) {
            throw VaultUnavailable("no answer from the Secret Service");
        }
    }
    if (!st->error.empty()) throw VaultUnavailable(st->error);
    return st->value;
}

class SecretServiceVault : public KeyVault {
public:
    SecretServiceVault(int timeout_ms, std::string library) : timeout_ms_(timeout_ms), library_(std::move(library)) {}

    std::optional<std::string> lookup() override {
        return call_with_timeout(
            require_api(),
            [](const SecretApi& api, GCancellable* cancel, GError** err) -> std::optional<std::string> {
                gchar* pw = api.password_lookup_sync(key_schema(), cancel, err, dc::SECRET_ATTRIBUTE,
                                                     dc::SECRET_ATTRIBUTE_VALUE, nullptr);
                if (!pw) return std::nullopt;
                std::string out(pw);
                api.password_free(pw);
                return out;
            },
            timeout_ms_);
    }

    void store(const std::string& secret) override {
        call_with_timeout(
            require_api(),
            [secret](const SecretApi& api, GCancellable* cancel, GError** err) -> std::optional<std::string> {
                api.password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, dc::SECRET_LABEL, secret.c_str(),
                                        cancel, err, dc::SECRET_ATTRIBUTE, dc::SECRET_ATTRIBUTE_VALUE, nullptr);
                return std::nullopt;
            },
            timeout_ms_);
    }

private:
    // Without a session bus libsecret is not even loaded; a library that cannot be loaded
    // counts as a Secret Service that does not answer.
    const SecretApi& require_api() const {
        if (!session_bus_reachable()) throw VaultUnavailable("no session bus");
        const LoadedApi& loaded = secret_api(library_);
        if (!loaded.api) throw VaultUnavailable(loaded.error);
        return *loaded.api;
    }

    int timeout_ms_;
    std::string library_;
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
    return make_secret_service_vault(timeout_ms, dc::SECRET_LIBRARY);
}

std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms, const std::string& library) {
    return std::make_unique<SecretServiceVault>(timeout_ms, library);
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
    tmp += fmt::format(".{}.{}.tmp", ::getpid(), suffix);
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
