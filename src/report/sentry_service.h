#pragma once
// The error reporter: a sink of the log's error channel that turns every error record into an
// event and hands it to the transport, once the servers' settings gave a positive sample rate.
//
// Dormant at start (rate 0, no DSN, no hub): records reach emit, which does nothing. A positive
// rate selects the installation's DSN and starts the hub; a rate of 0 clears the DSN, closes the
// filter and stops the transport's worker. The two DSNs are settings of the installation
// ("sentry_dsn_prod" and "sentry_dsn_qa" of config.txt, empty by default: reporting stays off).
//
// Threads: emit runs on every thread that logs at error level, one record at a time under the
// sink lock; update_sample_rate and update_dsn run on the settings thread, update_user_info also
// on HTTP workers. The rate, the DSN, the filter flag and the hub are replaced under `mutex_`
// and copied by emit; no lock of this object is held while the transport stops its worker.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "const/report_const.h"
#include "log/log.h"
#include "report/event.h"
#include "report/transport.h"

namespace tilvo::report {

// The DSNs of the two environments and the selected environment ("prod" or "qa").
struct SentrySettings {
    std::string dsn_prod;
    std::string dsn_qa;
    std::string env = report_const::ENV_PROD;

    // The selected DSN (`RQ_SENTRY_ENV_MAPPING[env]`).
    const std::string& dsn() const { return env == report_const::ENV_QA ? dsn_qa : dsn_prod; }
    // The test environment: the selected DSN is the test DSN.
    bool is_test_env() const { return dsn() == dsn_qa; }
};

// The installation's settings: the two config.txt keys, and "qa" when the environment variable
// RQ_SENTRY_ENV is exactly "qa".
SentrySettings installation_settings();

// The client library's entry point: prepares each event and hands it to the transport.
class Hub {
public:
    using CaptureFn = std::function<void(Json)>;
    Hub(std::string dsn, CaptureFn capture) : dsn_(std::move(dsn)), capture_(std::move(capture)) {}
    void capture_event(const Json& event, std::string_view level) const { capture_(prepare_event(event, level)); }
    const std::string& dsn() const { return dsn_; }

private:
    std::string dsn_;
    CaptureFn capture_;
};

class SentryService : public log::Sink {
public:
    explicit SentryService(SentrySettings settings, OnlineChecker online_checker = nullptr,
                           std::optional<std::string> client_id = std::nullopt, DiagnosticLogger logger = nullptr,
                           RandomSource random = nullptr);

    // The filter: true while enabled.
    bool filter(const log::Record& record) const;
    // Error records only, while the filter lets them through: builds one event and hands it to
    // the hub (nothing happens before the first enabling).
    void emit(const log::Record& record) override;

    void update_sample_rate(double sample_rate, const std::string& reason = report_const::REASON_CONFIG_UPDATE);
    void update_dsn(const std::optional<std::string>& dsn,
                    const std::string& reason = report_const::REASON_CONFIG_UPDATE);
    // Both present and non-empty: passed to the transport; otherwise nothing changes.
    void update_user_info(const std::optional<std::string>& user, const std::optional<std::string>& domain);

    // The event of a record, with `stack` the logging call's frames (innermost first).
    Json build_event(const log::Record& record, const std::vector<void*>& stack) const;

    RQSentryTransport& transport() { return _transport; }
    const SentrySettings& settings() const { return settings_; }
    bool is_test_env() const { return settings_.is_test_env(); }
    double sample_rate() const;
    std::optional<std::string> dsn() const;
    bool enabled() const;
    bool has_hub() const;

private:
    void diag(log::Level level, const std::string& text) const;

    SentrySettings settings_;
    DiagnosticLogger _logger;
    RQSentryTransport _transport;

    std::mutex sink_mutex_;     // one record at a time
    mutable std::mutex mutex_;  // guards the values below
    bool _enabled = true;
    std::optional<std::string> _dsn;
    double _sample_rate = 0.0;
    std::shared_ptr<Hub> hub;
};

// The process's reporter, made on first use from installation_settings(); never destroyed, so
// threads may log during exit.
SentryService& sentry();
// The same object as a sink of the log's error channel.
std::shared_ptr<SentryService> sentry_sink();

// The name of the calling thread ("th_name").
std::string current_thread_name();
// The event's "logger": the record's context tag without its blanks ("MONITOR").
std::string logger_name(const log::Record& record);
// "[24/Dec/2026:01:47:43] TAG message": the record's text as the error log shows it, masked.
std::string record_text(const log::Record& record);

}  // namespace tilvo::report
