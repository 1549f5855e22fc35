#include "service/client.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <unordered_set>

#include "api/api.h"
#include "api/cfs.h"
#include "const/client_const.h"
#include "const/const.h"
#include "const/error_const.h"
#include "const/service_const.h"
#include "db/db.h"
#include "db/secret.h"
#include "log/log.h"
#include "monitor/tilvo_file_store.h"
#include "net/tracking.h"
#include "report/sentry_service.h"
#include "util/config.h"
#include "util/file_info.h"
#include "util/host.h"
#include "util/json.h"

namespace tilvo::service {

namespace sc = service_const;
namespace ec = error_const;
using client_const::CTX_CLIENT;

namespace {

std::mutex g_device_mutex;
std::map<std::string, std::string>& device_fs_map() {
    static std::map<std::string, std::string> m;
    return m;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        std::size_t b = item.find_first_not_of(" \t");
        std::size_t e = item.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
        start = comma + 1;
    }
    return out;
}

// Bytes below 0x20 and DEL: never part of a header value, a path or a URL.
bool has_control_character(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A server path becomes the path of a URL, so it must start at the root and hold no "." or ".."
// segment that URL resolution would fold into another resource.
bool is_plain_server_path(std::string_view path) {
    if (path.empty() || path.front() != '/' || has_control_character(path)) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// The body as JSON, or nothing when it is not JSON within the reader's limits.
std::optional<Json> parse_body(std::string_view body) {
    try {
        return util::json_parse(body);
    } catch (const util::JsonInputError&) {
        return std::nullopt;
    }
}

void answer_json(HttpResponse& res, const Json& body, int status = 200) {
    res.status = status;
    res.body = util::json_dumps(body);
}

void answer_empty(HttpResponse& res, int status) {
    res.status = status;
    res.body.clear();
}

}  // namespace

Json SUCCESS_DICTIONARY() { return Json{{sc::STATUS, sc::SUCCESS}}; }
Json FAILURE_DICTIONARY() { return Json{{sc::STATUS, sc::FAILURE}}; }

Json error_record(const char* code, const char* msg) { return Json{{"code", code}, {"msg", msg}}; }

Json get_failure_response(const std::vector<Json>& errors, const std::optional<Json>& data) {
    Json body = FAILURE_DICTIONARY();
    body["errors"] = Json::array();
    for (const auto& e : errors) body["errors"].push_back(e);
    if (data) body["data"] = *data;
    return body;
}

std::string normalize_path(const std::string& path, bool windows) {
    if (path.empty()) return ".";
    auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
    const char sep = windows ? '\\' : '/';
    std::string prefix;
    std::size_t i = 0;
    if (windows && path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        prefix = path.substr(0, 2);
        i = 2;
    }
    std::size_t slashes = 0;
    while (i + slashes < path.size() && is_sep(path[i + slashes])) ++slashes;
    if (slashes > 0) {
        // A path that starts with exactly two separators keeps them.
        prefix += (slashes == 2 && prefix.empty()) ? std::string(2, sep) : std::string(1, sep);
    }
    bool rooted = slashes > 0;
    std::vector<std::string> comps;
    std::size_t pos = i + slashes;
    while (pos <= path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !is_sep(path[end])) ++end;
        std::string comp = path.substr(pos, end - pos);
        if (!comp.empty() && comp != ".") {
            if (comp != "..") {
                comps.push_back(comp);
            } else if (!comps.empty() && comps.back() != "..") {
                comps.pop_back();
            } else if (!rooted) {
                comps.push_back(comp);
            }
        }
        pos = end + 1;
    }
    std::string out = prefix;
    for (std::size_t k = 0; k < comps.size(); ++k) {
        if (k) out.push_back(sep);
        out += comps[k];
    }
    return out.empty() ? "." : out;
}

std::vector<Json> validate_cfs_request(const std::string& fs_path, const std::string& cfs_url,
                                       const std::string& user) {
    std::vector<Json> errors;
    // The user name goes into the edit folder's README and into headers: one line, no controls.
    if (fs_path.empty() || cfs_url.empty() || user.empty() || has_control_character(cfs_url) ||
        has_control_character(user)) {
        errors.push_back(error_record(ec::CODE_PARAMETER_MISSING_OR_INVALID, ec::MSG_PARAMETER_MISSING_OR_INVALID));
    }
    // The server path must be normal and must name a file (its last segment not empty).
    bool names_file = !fs_path.empty() && fs_path.back() != '/';
    // The path goes to the file server as it was given: text that is not UTF-8 is refused, never
    // sent in an altered form.
    if (normalize_path(fs_path).size() != fs_path.size() || !names_file || !is_plain_server_path(fs_path) ||
        !util::is_valid_utf8(fs_path)) {
        errors.push_back(error_record(ec::CODE_INVALID_FILE_PATH, ec::MSG_INVALID_FILE_PATH));
    }
    return errors;
}

namespace {

bool is_ldh_label(std::string_view label) {
    if (label.empty() || label.size() > sc::MAX_DNS_LABEL || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_dns_host(std::string_view host) {
    if (host.empty() || host.size() > sc::MAX_DNS_NAME) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        if (!is_ldh_label(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_ipv6_literal(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return inner.find(':') != std::string_view::npos &&
           std::all_of(inner.begin(), inner.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
           });
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
    const std::string lower = util::lower_text(std::string(text));
    std::string_view rest = lower;
    Origin out;
    for (const auto& [scheme, default_port] : sc::ORIGIN_SCHEMES) {
        const std::string prefix = std::string(scheme) + "://";
        if (rest.substr(0, prefix.size()) == prefix) {
            out.scheme = scheme;
            rest.remove_prefix(prefix.size());
            std::string_view host = rest;
            std::string_view port;
            const std::size_t colon = rest.starts_with('[') ? rest.find("]:") : rest.rfind(':');
            if (colon != std::string_view::npos) {
                const std::size_t at = rest.starts_with('[') ? colon + 1 : colon;
                host = rest.substr(0, at);
                port = rest.substr(at + 1);
                if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                        return c >= '0' && c <= '9';
                    })) {
                    return std::nullopt;
                }
                const int p = std::stoi(std::string(port));
                if (p > 65535) return std::nullopt;
                if (p != default_port) out.port = p;
            }
            if (!is_dns_host(host) && !is_ipv6_literal(host)) return std::nullopt;
            out.host = std::string(host);
            return out;
        }
    }
    return std::nullopt;
}

bool is_trusted_origin(const std::string& origin, const std::string& server,
                       const std::vector<std::string>& trusted_origins) {
    const std::optional<Origin> o = parse_origin(origin);
    if (!o) return false;
    for (std::string t : trusted_origins) {
        while (!t.empty() && t.back() == '/') t.pop_back();
        if (!t.empty() && parse_origin(t) == o) return true;
    }
    if (o->scheme != sc::TRUSTED_SERVER_SCHEME) return false;
    const std::string s = util::lower_text(server);
    const std::string& host = o->host;
    if (s.empty()) return false;
    return host == s || (host.size() > s.size() + 1 && host.compare(host.size() - s.size(), s.size(), s) == 0 &&
                         host[host.size() - s.size() - 1] == '.');
}

bool is_safe_redirect(const std::string& redirect_url) {
    if (redirect_url.empty()) return false;
    char first = redirect_url[0];
    if (first != '/' && first != '?' && first != '#') return false;
    if (redirect_url.rfind("//", 0) == 0) return false;
    return redirect_url.find('\\') == std::string::npos && !has_control_character(redirect_url);
}

BodyFault read_edit_body(std::string_view body, EditRequest& out) {
    std::optional<Json> parsed = parse_body(body);
    if (!parsed) return BodyFault::invalid_json;
    if (!parsed->is_object()) return BodyFault::missing_parameter;
    EditRequest request;
    // A member of the wrong type counts as missing; "type" alone may be absent (then not "CFS").
    auto take_text = [&parsed](const char* name, std::string& into, bool required) {
        auto it = parsed->find(name);
        if (it == parsed->end()) return !required;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!take_text("type", request.type, false) || !take_text("fs_path", request.fs_path, true) ||
        !take_text("cfs_url", request.cfs_url, true) || !take_text("user", request.user, true) ||
        upper(request.type) != sc::STORE_TYPE_CFS) {
        return BodyFault::missing_parameter;
    }
    if (auto it = parsed->find("cookies"); it != parsed->end()) {
        if (!it->is_object()) return BodyFault::missing_parameter;
        // Cookies become a request header to the file server: a control character in a name or
        // a text value would be refused there at every later call of the user, so it is refused
        // here, before anything is stored.
        for (const auto& [name, value] : it->items()) {
            if (has_control_character(name) || (value.is_string() && has_control_character(value.get<std::string>()))) {
                return BodyFault::missing_parameter;
            }
        }
        // Within the reader's nesting bound, so within the writer's.
        request.cookies = util::json_dumps(*it);
        request.cookies_given = true;
    } else {
        request.cookies = "{}";
    }
    out = std::move(request);
    return BodyFault::none;
}

BodyFault read_status_body(std::string_view body, std::vector<std::uint32_t>& tokens) {
    tokens.clear();
    std::optional<Json> parsed = parse_body(body);
    if (!parsed) return BodyFault::invalid_json;
    if (!parsed->is_object()) return BodyFault::missing_parameter;
    auto it = parsed->find("tokens");
    if (it == parsed->end() || !it->is_array()) return BodyFault::missing_parameter;
    if (it->size() > sc::MAX_STATUS_TOKENS) return BodyFault::too_many_tokens;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& token : *it) {
        // Tokens are matched as numbers; a token sent as text is not known.
        if (!token.is_number_unsigned()) continue;
        const std::uint64_t value = token.get<std::uint64_t>();
        if (value > 0xffffffffull) continue;
        if (seen.insert(static_cast<std::uint32_t>(value)).second) tokens.push_back(static_cast<std::uint32_t>(value));
    }
    return BodyFault::none;
}

int parse_edit_body(std::string_view body, EditRequest& out) {
    return read_edit_body(body, out) == BodyFault::none ? 0 : 400;
}

int parse_status_body(std::string_view body, std::vector<std::uint32_t>& tokens) {
    return read_status_body(body, tokens) == BodyFault::none ? 0 : 400;
}

void _CORS_handler(HttpResponse& res) {
    for (const auto& [name, value] : sc::CORS_HEADERS) res.set_header(name, value);
}

Client::Client(std::shared_ptr<monitor::TilvoFileStore> filestore)
    : filestore_(std::move(filestore)), context_(CTX_CLIENT), exit_([](int code) { std::_Exit(code); }) {}

void Client::remember_device(const std::string& device_id, const std::string& cfs_url) {
    std::lock_guard<std::mutex> lock(g_device_mutex);
    device_fs_map()[device_id] = cfs_url;
}

std::optional<std::string> Client::device_url(const std::string& device_id) {
    std::lock_guard<std::mutex> lock(g_device_mutex);
    auto it = device_fs_map().find(device_id);
    if (it == device_fs_map().end()) return std::nullopt;
    return it->second;
}

bool Client::trusted(const std::string& origin) const {
    const auto& config = util::get_local_config();
    const std::string server = config.text(sc::CONFIG_SERVER).value_or("");
    const std::vector<std::string> listed = split_list(config.text(sc::CONFIG_TRUSTED_ORIGINS).value_or(""));
    return is_trusted_origin(origin, server, listed);
}

bool Client::origin_allowed(const std::string& op, const HttpRequest& req) {
    if (auto origin = req.header("Origin")) {
        if (!trusted(*origin)) {
            log::refusal(log::Refusal::untrusted_origin, log::Level::warning,
                         log::pct(sc::LOG_UNTRUSTED_ORIGIN, {op, log::outside(*origin)}), context_);
            return false;
        }
        return true;
    }
    // The web page's fetch always sends its origin with these; a local client must name one too.
    if (op == "edit" || op == "status") {
        log::refusal(log::Refusal::untrusted_origin, log::Level::warning, log::pct(sc::LOG_MISSING_ORIGIN, {op}), context_);
        return false;
    }
    if (op == "terminate") {
        if (auto site = req.header("Sec-Fetch-Site"); site && *site != "none" && *site != "same-origin") {
            log::refusal(log::Refusal::untrusted_origin, log::Level::warning,
                         log::pct(sc::LOG_CROSS_SITE_TERMINATE, {log::outside(*site)}), context_);
            return false;
        }
    }
    return true;
}

std::optional<std::string> operation_of(const std::vector<std::string>& segments) {
    static const std::string_view mount = std::string_view(client_const::MOUNT_POINT).substr(1);
    if (segments.size() != 2 || segments[0] != mount) return std::nullopt;
    for (const char* op : sc::OPERATIONS) {
        if (segments[1] == op) return segments[1];
    }
    return std::nullopt;
}

void Client::handle(const HttpRequest& req, HttpResponse& res) {
    const std::optional<std::string> named = operation_of(req.segments);
    if (!named) return answer_empty(res, 404);
    const std::string& op = *named;
    using Op = void (Client::*)(const HttpRequest&, HttpResponse&);
    static const std::map<std::string, Op> ops = {
        {"version", &Client::version}, {"terminate", &Client::terminate}, {"oauth", &Client::oauth},
        {"status", &Client::status},   {"edit", &Client::edit},
    };
    auto it = ops.find(op);
    if (it == ops.end()) return answer_empty(res, 404);
    // A browser's preflight: answered with the CORS headers and nothing else happens. A page on
    // the public network asking to reach this loopback listener is let through only when it is
    // a trusted origin.
    if (req.method == "OPTIONS") {
        const auto asks = req.header(sc::PRIVATE_NETWORK_REQUEST_HEADER);
        if (asks && util::lower_text(*asks) == "true") {
            const auto origin = req.header("Origin");
            if (origin && trusted(*origin)) res.set_header(sc::PRIVATE_NETWORK_ALLOW_HEADER, "true");
        }
        return answer_empty(res, 200);
    }
    if (op != "version" && !origin_allowed(op, req)) return answer_empty(res, 403);
    (this->*(it->second))(req, res);
}

Json version_dictionary() {
    Json body = SUCCESS_DICTIONARY();
    body["tilvo"] = Json{{"version", Json{{"major", consts::MAJOR},
                                          {"minor", consts::MINOR},
                                          {"patch", consts::PATCH},
                                          {"build", consts::BUILD}}}};
    return body;
}

void Client::version(const HttpRequest&, HttpResponse& res) { answer_json(res, version_dictionary()); }

void Client::terminate(const HttpRequest& req, HttpResponse& res) {
    for (const auto& [key, value] : req.query) {
        if (key != "force") return answer_empty(res, 404);
    }
    auto force = req.param("force");
    if (force && !force->empty()) {
        log::error(sc::LOG_FORCE_QUIT, context_);
        exit_(0);
        return;
    }
    if (sweep_) {
        try {
            sweep_();
        } catch (...) {
            log::exception(sc::LOG_SWEEP_FAILED, context_);
        }
    }
    exit_(0);
}

void Client::oauth(const HttpRequest& req, HttpResponse& res) {
    if (req.method != "GET") return answer_empty(res, 404);
    for (const auto& [key, value] : req.query) {
        if (key != "access_token" && key != "device_id" && key != "redirect_url") return answer_empty(res, 404);
    }
    auto access_token = req.param("access_token");
    auto device_id = req.param("device_id");
    auto redirect_url = req.param("redirect_url");
    if (!access_token || !device_id || !redirect_url) {
        log::error(sc::LOG_PARAMETER_MISSING, context_);
        return answer_empty(res, 400);
    }
    // The token becomes a request header at every later call of the user: an empty one or one
    // with a line break would break them all, so nothing is stored.
    if (access_token->empty() || has_control_character(*access_token)) {
        log::error(sc::LOG_BAD_ACCESS_TOKEN, context_);
        return answer_empty(res, 400);
    }
    // The return path is appended to the base URL: it must stay on that host.
    if (!is_safe_redirect(*redirect_url)) {
        log::refusal(log::Refusal::bad_redirect, log::Level::error,
                     log::pct(sc::LOG_BAD_REDIRECT, {log::outside(*redirect_url)}), context_);
        return answer_empty(res, 400);
    }
    db::update_user_with_device_id(*access_token, *device_id);
    auto row = db::get_user_with_device_id(*device_id);
    std::string user = row.username.value_or("");
    std::string cfs_url = row.fs_url.value_or("");
    const std::optional<std::string>& stored = row.access_token;
    if (user.empty() || cfs_url.empty() || stored != access_token) {
        log::error(log::pct(sc::LOG_USER_NOT_FOUND, {log::outside(user), log::outside(cfs_url)}), context_);
        return answer_empty(res, 404);
    }
    api::remove_from_cfs_cache(user, cfs_url);
    std::shared_ptr<api::Pelnor> fresh = api::get_pelnor_obj(user, cfs_url);
    filestore_->request_relink();  // records that could not read the old token take the new one
    // On the one tracking worker; a later hand-over of the same user replaces a post still waiting.
    net::handover_tracking().submit(user + '\n' + cfs_url, [fresh] {
        try {
            fresh->post_device_tracking_info();
        } catch (...) {
            log::exception(sc::LOG_OAUTH_TRACKING_FAILED, client_const::CTX_TRACKING);
        }
    });
    auto base = device_url(*device_id);
    if (!base || base->empty()) return answer_empty(res, 500);
    std::string location = *base + *redirect_url;
    log::info(log::pct(sc::LOG_REDIRECTING, {log::outside(location)}), context_);
    res.status = 302;
    res.set_header("Location", location);
    res.body.clear();
}

bool Client::refused_body(BodyFault fault, const std::string& invalid_json_line, HttpResponse& res) {
    switch (fault) {
        case BodyFault::invalid_json:
            log::refusal(log::Refusal::bad_body, log::Level::error, invalid_json_line, context_);
            break;
        case BodyFault::missing_parameter:
            log::refusal(log::Refusal::bad_body, log::Level::error, sc::LOG_PARAMETER_MISSING, context_);
            break;
        case BodyFault::too_many_tokens:
            log::refusal(log::Refusal::bad_body, log::Level::error,
                         log::pct(sc::LOG_TOO_MANY_TOKENS, {std::to_string(sc::MAX_STATUS_TOKENS)}), context_);
            break;
        case BodyFault::none:
            return false;
    }
    answer_empty(res, 400);
    return true;
}

void Client::status(const HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") return answer_empty(res, 404);
    std::vector<std::uint32_t> tokens;
    if (refused_body(read_status_body(req.body, tokens), log::pct(sc::LOG_INVALID_JSON_RAW, {log::excerpt(req.body)}),
                     res)) {
        return;
    }
    Json answer = SUCCESS_DICTIONARY();
    answer["file_status"] = Json::array();
    for (std::uint32_t token : tokens) {
        auto entry = filestore_->get_and_clear_webui_refresh_status(token);
        if (!entry) continue;
        answer["file_status"].push_back(Json{{"token", entry->token}, {"status", entry->status},
                                             {"modified", entry->modified}});
    }
    answer_json(res, answer);
}

void Client::edit(const HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") return answer_empty(res, 404);
    EditRequest request;
    if (refused_body(read_edit_body(req.body, request), sc::LOG_INVALID_JSON, res)) return;
    if (!request.cookies_given) log::warn(sc::LOG_COOKIES_MISSING, context_);
    report::sentry().update_user_info(request.user, util::get_pelnor_domain(request.cfs_url));
    if (db::is_file_busy(request.fs_path)) return answer_busy(request.fs_path, res);
    _handle_cfs_edit(request.fs_path, request.cfs_url, request.user, request.cookies, res);
}

void Client::answer_busy(const std::string& fs_path, HttpResponse& res) {
    log::error(log::pct(sc::LOG_FILE_IN_USE, {log::outside(fs_path)}), context_);
    Json busy = FAILURE_DICTIONARY();
    busy["reason"] = sc::REASON_BUSY;
    answer_json(res, busy);
}

std::optional<std::string> Client::readable_access_token(const std::string& user, const std::string& cfs_url) {
    try {
        return db::get_cfs_access_token(user, cfs_url);
    } catch (const db::SecretError& e) {
        // A key that is away or different: answered as if there were no token, so the web page
        // hands over a new one; nothing stored is touched.
        log::error(log::pct(sc::LOG_TOKEN_UNREADABLE, {log::outside(user), e.what()}), context_);
        return std::nullopt;
    }
}

std::shared_ptr<std::mutex> Client::pair_lock(const std::string& user, const std::string& fs_path) {
    std::lock_guard<std::mutex> lock(pair_locks_mutex_);
    for (auto it = pair_locks_.begin(); it != pair_locks_.end();) {
        it = it->second.expired() ? pair_locks_.erase(it) : std::next(it);
    }
    auto& slot = pair_locks_[{user, fs_path}];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    return m;
}

}  // namespace tilvo::service
