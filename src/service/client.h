#pragma once
// The endpoint object mounted under "/tilvo": version, terminate, oauth, status and edit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/http_server.h"

namespace tilvo::monitor {
class TilvoFileStore;
}

namespace tilvo::service {

using Json = nlohmann::ordered_json;

// {"status": "success"} and {"status": "failure"}: every body starts from a fresh copy.
Json SUCCESS_DICTIONARY();
Json FAILURE_DICTIONARY();

// The body of the `version` answer; a second instance recognises a running one by it.
Json version_dictionary();

// One error record: {"code": ..., "msg": ...}.
Json error_record(const char* code, const char* msg);
// {"status": "failure", "errors": [...], "data": {...}} ("data" only when given).
Json get_failure_response(const std::vector<Json>& errors, const std::optional<Json>& data = std::nullopt);

// The members of an edit request body. `cookies` is the JSON text of the "cookies" object, "{}"
// when the body has none (`cookies_given` false).
struct EditRequest {
    std::string type, fs_path, cfs_url, user, cookies;
    bool cookies_given = false;
};

// What is wrong with a request body; each fault has its own log line.
enum class BodyFault { none, invalid_json, missing_parameter, too_many_tokens };

// Parses and checks an edit body: JSON within the nesting bound, an object whose "type" is "CFS"
// in any letter case, "fs_path", "cfs_url" and "user" texts, "cookies" an object when present.
// Never throws for any input; `out` is filled only when the body is valid.
BodyFault read_edit_body(std::string_view body, EditRequest& out);
// Parses and checks a status body: an object with a "tokens" array of at most
// service_const::MAX_STATUS_TOKENS elements. `tokens` receives the distinct elements that are
// unsigned 32-bit numbers, each at its first occurrence; other elements are left out.
BodyFault read_status_body(std::string_view body, std::vector<std::uint32_t>& tokens);
// The same checks answered as a status: 0 when the body is valid, else 400.
int parse_edit_body(std::string_view body, EditRequest& out);
int parse_status_body(std::string_view body, std::vector<std::uint32_t>& tokens);

// The error records of an edit request's three values; empty when valid. The server path must be
// absolute and normal, name a file, and hold no "." or ".." segment and no control character;
// the base URL must hold no control character (it becomes part of a Location header).
std::vector<Json> validate_cfs_request(const std::string& fs_path, const std::string& cfs_url,
                                       const std::string& user);
// Normalises a path as the host system does ("a//b/./c/.." -> "a/b"); `windows` adds "\" as
// separator and the drive rules of that system.
std::string normalize_path(const std::string& path, bool windows = false);

// A browser origin as it is serialised: "http" or "https", "://", a host of dot-separated
// letter-digit-hyphen labels or an IP literal ("[...]" for IPv6), and an optional decimal port.
// Letter case is ignored (the parts come back lower-case); the default port of the scheme
// counts as none.
struct Origin {
    std::string scheme, host;
    std::optional<int> port;
    bool operator==(const Origin&) const = default;
};
// The origin, or absent for anything that is not exactly such a serialisation.
std::optional<Origin> parse_origin(std::string_view text);

// Whether a browser origin belongs to the file service: listed in `trusted_origins` (a trailing
// "/" of a listed entry ignored), or an "https" origin whose host is `server` or ends with
// "." + `server`. An Origin that does not parse is never trusted.
bool is_trusted_origin(const std::string& origin, const std::string& server,
                       const std::vector<std::string>& trusted_origins);
// Whether an oauth return path stays on the base URL's host and holds no control character.
bool is_safe_redirect(const std::string& redirect_url);

// A new random version-4 UUID in canonical lower-case text.
std::string generate_uuid();
// Writes "README.txt" (or "README_PELNOR.txt" beside a file of that name) into temp_dir.
std::filesystem::path create_readme(const std::filesystem::path& temp_dir, const std::string& filename,
                                    const std::string& local_path, const std::string& cfs_path,
                                    const std::string& username, const std::string& domain);

// The operation a request's path segments name below the mount point ("version" for
// {"tilvo", "version"}), or absent when they name none.
std::optional<std::string> operation_of(const std::vector<std::string>& segments);

class Client {
public:
    // Ends the process; tests replace it.
    using ExitFn = std::function<void(int)>;
    // The quit sweep run by a plain terminate; absent until the sweep exists.
    using SweepFn = std::function<void()>;

    explicit Client(std::shared_ptr<monitor::TilvoFileStore> filestore);

    // Answers one request below the mount point; the CORS headers are already set.
    void handle(const HttpRequest& req, HttpResponse& res);

    void set_exit(ExitFn fn) { exit_ = std::move(fn); }
    void set_sweep(SweepFn fn) { sweep_ = std::move(fn); }

    // The process-wide map of device id to file server base URL.
    static void remember_device(const std::string& device_id, const std::string& cfs_url);
    static std::optional<std::string> device_url(const std::string& device_id);

private:
    void version(const HttpRequest& req, HttpResponse& res);
    void terminate(const HttpRequest& req, HttpResponse& res);
    void oauth(const HttpRequest& req, HttpResponse& res);
    void status(const HttpRequest& req, HttpResponse& res);
    void edit(const HttpRequest& req, HttpResponse& res);

    // The edit handler: answers with its body, or none and a status.
    void _handle_cfs_edit(const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                          const std::string& cookies, HttpResponse& res);
    void download_and_register(const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                               const std::string& cookies, HttpResponse& res);
    // One lock per (user, server path) so overlapping edits of a pair run one at a time. The
    // map keeps only weak references: the caller holds the returned owner for as long as it
    // holds the lock.
    std::shared_ptr<std::mutex> pair_lock(const std::string& user, const std::string& fs_path);
    // Logs and answers 400 for a body that cannot be used (`invalid_json_line` names a body
    // that is not JSON); false for a good body.
    bool refused_body(BodyFault fault, const std::string& invalid_json_line, HttpResponse& res);
    // The answer to an edit of a server path that another edit holds.
    void answer_busy(const std::string& fs_path, HttpResponse& res);
    // The user's token, or absent when there is none or it cannot be read (logged).
    std::optional<std::string> readable_access_token(const std::string& user, const std::string& cfs_url);

    bool origin_allowed(const std::string& op, const HttpRequest& req);
    // Whether the origin is trusted under the configured server and trusted origins.
    bool trusted(const std::string& origin) const;

    std::shared_ptr<monitor::TilvoFileStore> filestore_;
    const char* context_;
    ExitFn exit_;
    SweepFn sweep_;
    std::mutex pair_locks_mutex_;
    std::map<std::pair<std::string, std::string>, std::weak_ptr<std::mutex>> pair_locks_;
};

// Sets the seven CORS headers: the before-handler of every request.
void _CORS_handler(HttpResponse& res);

}  // namespace tilvo::service
