#include "report/transport.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "const/const.h"
#include "const/http_client_const.h"
#include "http_client/retry.h"
#include "report/event.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/platform.h"

namespace tilvo::report {

namespace rc = report_const;
namespace hc = http_client_const;

namespace {

// "2.4.2.83" without its last dot-separated part.
std::string release_of(const std::string& version) {
    const auto dot = version.rfind('.');
    return dot == std::string::npos ? version : version.substr(0, dot);
}

std::string utc_text(double when, const char* format) {
    std::time_t t = static_cast<std::time_t>(std::floor(when));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

bool is_network_error(long status) {
    return std::find(hc::NETWORK_ERROR_CODE.begin(), hc::NETWORK_ERROR_CODE.end(), status) !=
           hc::NETWORK_ERROR_CODE.end();
}

}  // namespace

// ---- throttle ----------------------------------------------------------------------------------

void ReplenishThrottleMixin::init_throttling() {
    _message_cap = MAX_MESSAGES;
    _sentry_last_sent_message = 0;
}

bool ReplenishThrottleMixin::throttle_message() {
    const long long now = static_cast<long long>(std::floor(util::clock().now()));
    const long long elapsed = now - _sentry_last_sent_message;
    // Floor division and a remainder in 0 .. REPLENISH_MESSAGE_SEC - 1, also for a clock set back.
    long long replenished = elapsed / REPLENISH_MESSAGE_SEC;
    long long remainder = elapsed % REPLENISH_MESSAGE_SEC;
    if (remainder < 0) {
        remainder += REPLENISH_MESSAGE_SEC;
        --replenished;
    }
    _message_cap = static_cast<int>(std::min<long long>(_message_cap + replenished, MAX_MESSAGES));
    _sentry_last_sent_message = now - remainder;
    if (_message_cap > 0) {
        --_message_cap;
        return false;
    }
    return true;
}

// ---- transport ---------------------------------------------------------------------------------

RQSentryTransport::RQSentryTransport(OnlineChecker online_checker, std::optional<std::string> client_id,
                                     DiagnosticLogger logger, RandomSource random)
    : _online_checker(online_checker ? std::move(online_checker) : OnlineChecker([] { return true; })),
      _client_id(std::move(client_id)),
      _logger(std::move(logger)),
      _random(std::move(random)),
      engine_(std::random_device{}()),
      _worker([this] { diag(log::Level::warning, log::pct(rc::MSG_CANNOT_SEND,
                                                           {log::describe_exception(std::current_exception())})); }) {
    init_throttling();
    _override_fields = Json::object();
    _override_fields["release"] = release_of(consts::get_version_display());
    _override_fields["server_name"] = _client_id ? Json(*_client_id) : Json(nullptr);
    _override_fields["user"] = Json{{"username", rc::NOT_SET}};
    _override_fields["tags"] = Json{{"domain", rc::NOT_SET}, {"platform", util::Platform::get_name()}};
    _override_extra = Json::object();
    _override_extra["os_version"] = util::Platform::get_os_version();
    _override_extra["os_arch"] = util::Platform::get_bitness();
    _override_extra["start_time"] = utc_text(util::clock().now(), rc::START_TIME_FORMAT);
    _override_extra["build_ver"] = consts::get_version_display();
}

void RQSentryTransport::diag(log::Level level, const std::string& text) const {
    if (_logger) {
        _logger(level, text);
    } else {
        log::general(level, text);
    }
}

double RQSentryTransport::draw() {
    if (_random) return _random();
    std::lock_guard<std::mutex> lock(random_mutex_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

void RQSentryTransport::capture_event(Json event) {
    double rate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!_parsed_dsn) return;
        rate = _sample_rate;
    }
    if (draw() > rate) return;
    _worker.submit([this, event = std::move(event)]() mutable { _send_event(std::move(event)); });
}

void RQSentryTransport::set_sample_rate(double rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    _sample_rate = rate;
}

double RQSentryTransport::sample_rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _sample_rate;
}

bool RQSentryTransport::enabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _parsed_dsn.has_value();
}

void RQSentryTransport::update_dsn(const std::optional<std::string>& dsn) {
    if (dsn && !dsn->empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (_parsed_dsn) return;
        try {
            Dsn parsed = parse_dsn(*dsn);
            _auth = parsed.auth_header(rc::CLIENT_NAME, rc::CLIENT_VERSION);
            _parsed_dsn = std::move(parsed);
        } catch (const std::exception& e) {
            diag(log::Level::warning, log::pct(rc::MSG_BAD_DSN, {e.what()}));
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        _parsed_dsn.reset();
    }
    shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    _auth.reset();
}

void RQSentryTransport::update_user_info(const std::string& user, const std::string& domain) {
    std::lock_guard<std::mutex> lock(mutex_);
    _override_fields["user"] = Json{{"username", user}};
    _override_fields["tags"]["domain"] = domain;
}

void RQSentryTransport::shutdown() { _worker.shutdown(rc::SHUTDOWN_TIMEOUT); }

Json RQSentryTransport::override_fields() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _override_fields;
}

Json RQSentryTransport::override_extra() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _override_extra;
}

void RQSentryTransport::_send_event(Json event) {
    if (!_online_checker()) {
        if (_offline_errors.size() < rc::SENTRY_PERSIST_OFFLINE_ERROR_COUNT) _offline_errors.push_back(std::move(event));
        return;
    }
    if (!_offline_errors.empty()) {
        std::deque<Json> buffered;
        buffered.swap(_offline_errors);
        for (auto& e : buffered) _deliver_event(std::move(e));
    }
    _deliver_event(std::move(event));
}

void RQSentryTransport::_deliver_event(Json event) {
    const double now = util::clock().now();
    if (_disabled_until) {
        if (now < *_disabled_until) {
            diag(log::Level::debug, rc::MSG_DISCARDING_RATE_LIMIT);
            return;
        }
        _disabled_until.reset();
    }
    if (throttle_message()) return;

    std::optional<std::string> url, auth;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, value] : _override_fields.items()) event[key] = value;
        if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = Json::object();
        for (const auto& [key, value] : _override_extra.items()) event["extra"][key] = value;
        if (_parsed_dsn) url = _parsed_dsn->store_url();
        auth = _auth;
    }

    std::shared_ptr<http_client::Response> response;
    try {
        if (!url || !auth) throw std::runtime_error(rc::ERR_REPORTING_OFF);
        http_client::Options options;
        options.headers = {{rc::HEADER_SENTRY_AUTH, *auth}, {rc::HEADER_CONTENT_TYPE, rc::CONTENT_TYPE_JSON}};
        options.timeout = rc::SENTRY_CONN_TIMEOUT;
        options.use_auth = false;
        response = _client.post(*url, util::json_dumps(event), std::move(options));
    } catch (...) {
        diag(log::Level::info, log::pct(rc::MSG_DELIVERY_FAILED, {log::describe_exception(std::current_exception())}));
        return;
    }

    const long status = response->status_code();
    if (status == rc::HTTP_OK) return;
    if (status == hc::HTTP_TOO_MANY_REQUESTS) {
        long skip = http_client::parse_retry_header(response->headers().get(hc::HEADER_RETRY_AFTER));
        if (skip == 0) skip = rc::SENTRY_DEFAULT_RATELIMIT_SKIP_TIME;
        diag(log::Level::info, log::pct(rc::MSG_RATELIMIT_HIT, {std::to_string(skip)}));
        _disabled_until = util::clock().now() + static_cast<double>(skip);
    } else if (is_network_error(status)) {
        diag(log::Level::debug, log::pct(rc::MSG_NETWORK_UNAVAILABLE, {std::to_string(status)}));
    } else if (status < 200 || status >= 300) {
        diag(log::Level::warning, log::pct(rc::MSG_UNEXPECTED_RESPONSE, {std::to_string(status)}));
    }
}

}  // namespace tilvo::report
