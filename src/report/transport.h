#pragma once
// Delivery of error events to the store endpoint of the DSN: sampling on the logging thread,
// then on the background worker the offline buffer, the rate-limit pause, the message budget,
// the override fields and the POST through the service's HTTP client.
//
// Threads: capture_event runs on the thread that logged; set_sample_rate, update_dsn and
// update_user_info on the settings thread and the HTTP workers. The worker thread alone touches
// the offline buffer, the budget and the pause, so they take no lock (their accessors are for
// tests, read while the worker is idle). The DSN, its header text and the override maps are
// replaced under `mutex_`; the worker copies them under it and posts without it.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "const/report_const.h"
#include "http_client/http_client.h"
#include "log/log.h"
#include "report/dsn.h"
#include "report/worker.h"

namespace tilvo::report {

using Json = nlohmann::ordered_json;

// Where diagnostics go: the general log channel unless a logger is given.
using DiagnosticLogger = std::function<void(log::Level, const std::string&)>;
// True when the network is usable.
using OnlineChecker = std::function<bool()>;
// A uniform number in [0, 1).
using RandomSource = std::function<double()>;

// The budget of messages: at most MAX_MESSAGES in a burst, one more each time the process clock
// passes a multiple of REPLENISH_MESSAGE_SEC seconds.
class ReplenishThrottleMixin {
public:
    static constexpr int MAX_MESSAGES = report_const::MAX_MESSAGES;
    static constexpr long long REPLENISH_MESSAGE_SEC = report_const::REPLENISH_MESSAGE_SEC;

    void init_throttling();
    // True when the current message must be dropped.
    bool throttle_message();

    int message_cap() const { return _message_cap; }
    long long last_sent_message() const { return _sentry_last_sent_message; }

protected:
    int _message_cap = MAX_MESSAGES;
    long long _sentry_last_sent_message = 0;
};

class RQSentryTransport : public ReplenishThrottleMixin {
public:
    RQSentryTransport(OnlineChecker online_checker = nullptr, std::optional<std::string> client_id = std::nullopt,
                      DiagnosticLogger logger = nullptr, RandomSource random = nullptr);
    // Waits for the worker's queued tasks (see BackgroundWorker).
    ~RQSentryTransport() = default;
    RQSentryTransport(const RQSentryTransport&) = delete;
    RQSentryTransport& operator=(const RQSentryTransport&) = delete;

    // Drops the event while off or when the sample draw is above the rate; otherwise queues it.
    void capture_event(Json event);
    void set_sample_rate(double rate);
    double sample_rate() const;
    // A present, non-empty DSN switches delivery on (a second one changes nothing); absent or
    // empty switches it off and stops the worker, waiting at most SHUTDOWN_TIMEOUT seconds.
    void update_dsn(const std::optional<std::string>& dsn);
    // "user" becomes {"username": user}, the "domain" tag becomes domain.
    void update_user_info(const std::string& user, const std::string& domain);
    // Stops the worker after its queued tasks, waiting at most SHUTDOWN_TIMEOUT seconds.
    void shutdown();

    bool enabled() const;
    // The values every delivered event carries in place of the library's.
    Json override_fields() const;
    Json override_extra() const;

    // Worker side.
    void _send_event(Json event);
    void _deliver_event(Json event);

    // Tests (read while the worker is idle).
    std::optional<double> disabled_until() const { return _disabled_until; }
    std::size_t offline_count() const { return _offline_errors.size(); }
    BackgroundWorker& worker() { return _worker; }

private:
    void diag(log::Level level, const std::string& text) const;
    double draw();

    http_client::HTTPClient _client;
    OnlineChecker _online_checker;
    std::optional<std::string> _client_id;
    DiagnosticLogger _logger;
    RandomSource _random;
    std::mutex random_mutex_;
    std::mt19937_64 engine_;

    mutable std::mutex mutex_;  // guards the DSN, its header text, the overrides and the rate
    std::optional<Dsn> _parsed_dsn;
    std::optional<std::string> _auth;
    double _sample_rate = 0.0;
    Json _override_fields;
    Json _override_extra;

    // Worker thread only.
    std::optional<double> _disabled_until;
    std::deque<Json> _offline_errors;

    // Last member: destroyed first, so its threads end while the rest still exists.
    BackgroundWorker _worker;
};

}  // namespace tilvo::report
