#include "report/sentry_service.h"


#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/stack.h"
#include "report/event.h"
#include "util/config.h"

namespace tilvo::report {

namespace rc = report_const;

SentrySettings installation_settings() {
    SentrySettings s;
    const auto& config = util::get_local_config();
    s.dsn_prod = config.text(rc::CONFIG_SENTRY_DSN_PROD).value_or("");
    s.dsn_qa = config.text(rc::CONFIG_SENTRY_DSN_QA).value_or("");
    const char* env = std::getenv(rc::ENV_RQ_SENTRY_ENV);
    s.env = (env && std::string_view(env) == rc::ENV_QA) ? rc::ENV_QA : rc::ENV_PROD;
    return s;
}

std::string current_thread_name() {
    std::string name = platform::current_thread_name();
    return name.empty() ? std::string(rc::UNKNOWN) : name;
}

std::string record_text(const log::Record& record) {
    std::time_t t = static_cast<std::time_t>(std::floor(record.created));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, rc::RECORD_TIME_FORMAT, &tm);
    return mask_secrets(std::string(buf) + " " + record.tag + record.message);
}

SentryService::SentryService(SentrySettings settings, OnlineChecker online_checker,
                             std::optional<std::string> client_id, DiagnosticLogger logger, RandomSource random)
    : settings_(std::move(settings)),
      _logger(logger),
      _transport(std::move(online_checker), std::move(client_id), std::move(logger), std::move(random)) {}

void SentryService::diag(log::Level level, const std::string& text) const {
    if (_logger) {
        _logger(level, text);
    } else {
        log::general(level, text);
    }
}

bool SentryService::filter(const log::Record&) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _enabled;
}

void SentryService::emit(const log::Record& record) {
    if (record.level < log::Level::error || !filter(record)) return;
    std::shared_ptr<Hub> current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current = hub;
    }
    if (!current) return;
    // Innermost first, from this function's return address on: the log's dispatch, the level
    // call, the function that logged and its callers.
    const std::vector<void*> stack = capture_stack(__builtin_return_address(0), rc::STACK_SKIP_FRAMES);
    std::lock_guard<std::mutex> lock(sink_mutex_);
    current->capture_event(build_event(record, stack), rc::EVENT_LEVEL_ERROR);
}

Json SentryService::build_event(const log::Record& record, const std::vector<void*>& stack) const {
    Json event = Json::object();
    event["logentry"] = Json{{"message", record_text(record)}, {"params", Json::array()}};
    event["extra"] = Json{{"th_name", mask_secrets(current_thread_name())}};
    const Json frames = logging_call_stacktrace(stack, rc::STACK_TAKE_FRAMES);
    if (record.exception_ptr) {
        event["exception"] = Json{{"values", sentry_exception_chain(record.exception_ptr, frames)}};
    } else {
        event["stacktrace"] = frames;
    }
    return event;
}

void SentryService::update_sample_rate(double sample_rate, const std::string& reason) {
    if (is_test_env()) sample_rate = 1.0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sample_rate == _sample_rate) return;
        if (reason == rc::REASON_INIT && !(sample_rate > _sample_rate)) return;
        _sample_rate = sample_rate;
    }
    _transport.set_sample_rate(sample_rate);
    if (sample_rate > 0) {
        update_dsn(settings_.dsn(), reason);
    } else {
        update_dsn(std::nullopt, reason);
    }
    if (sample_rate > 0) diag(log::Level::info, log::pct(rc::MSG_UPDATING_SAMPLE_RATE, {log::to_text(sample_rate)}));
}

void SentryService::update_dsn(const std::optional<std::string>& dsn, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dsn == _dsn) return;
        _dsn = dsn;
    }
    _transport.update_dsn(dsn);
    if (dsn && !dsn->empty()) {
        auto fresh = std::make_shared<Hub>(*dsn, [this](Json event) { _transport.capture_event(std::move(event)); });
        diag(log::Level::info, log::pct(rc::MSG_ENABLING, {reason, is_test_env() ? rc::QA_SUFFIX : ""}));
        std::lock_guard<std::mutex> lock(mutex_);
        _enabled = true;
        hub = std::move(fresh);
    } else {
        diag(log::Level::info, log::pct(rc::MSG_DISABLING, {reason}));
        std::lock_guard<std::mutex> lock(mutex_);
        _enabled = false;
    }
}

void SentryService::update_user_info(const std::optional<std::string>& user, const std::optional<std::string>& domain) {
    if (!user || user->empty() || !domain || domain->empty()) return;
    _transport.update_user_info(*user, *domain);
}

double SentryService::sample_rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _sample_rate;
}

std::optional<std::string> SentryService::dsn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _dsn;
}

bool SentryService::enabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return _enabled;
}

bool SentryService::has_hub() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hub != nullptr;
}

std::shared_ptr<SentryService> sentry_sink() {
    // Held by a leaked pointer: the object outlives every thread that may still log.
    static auto* instance = new std::shared_ptr<SentryService>(std::make_shared<SentryService>(installation_settings()));
    return *instance;
}

SentryService& sentry() { return *sentry_sink(); }

}  // namespace tilvo::report
