// The Secret Service as the key's store, through libsecret loaded at run time.
#include <dlfcn.h>

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "const/db_const.h"
#include "platform/key_vault.h"

namespace tilvo::platform {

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


}  // namespace

std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms) {
    return make_secret_service_vault(timeout_ms, dc::SECRET_LIBRARY);
}

std::unique_ptr<KeyVault> make_secret_service_vault(int timeout_ms, const std::string& library) {
    return std::make_unique<SecretServiceVault>(timeout_ms, library);
}

std::unique_ptr<KeyVault> make_system_vault(const fs::path& /*config_dir*/) {
    return make_secret_service_vault(dc::SECRET_SERVICE_TIMEOUT_MS);
}

const char* const SYSTEM_VAULT_IN_USE = dc::MSG_KEY_SECRET_SERVICE;

}  // namespace tilvo::platform
