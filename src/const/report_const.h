#pragma once
// The error reporter: DSN settings, store protocol, event fields, delivery limits and the texts
// of its diagnostics.
#include <cstddef>

namespace tilvo::report_const {

// ---- Environment and DSN settings -----------------------------------------------------------
// config.txt keys of the two DSNs (empty by default: reporting stays off).
inline constexpr const char* CONFIG_SENTRY_DSN_PROD = "sentry_dsn_prod";
inline constexpr const char* CONFIG_SENTRY_DSN_QA = "sentry_dsn_qa";
// The environment variable that selects the test environment, and its values.
inline constexpr const char* ENV_RQ_SENTRY_ENV = "RQ_SENTRY_ENV";
inline constexpr const char* ENV_PROD = "prod";
inline constexpr const char* ENV_QA = "qa";

// ---- Store protocol -------------------------------------------------------------------------
inline constexpr const char* CLIENT_NAME = "tilvo-report";
inline constexpr const char* CLIENT_VERSION = "1.0.0";
inline constexpr int SENTRY_PROTOCOL_VERSION = 7;
inline constexpr const char* STORE_PATH_FORMAT = "{}://{}{}/api/{}/store/";
inline constexpr const char* HEADER_SENTRY_AUTH = "X-Sentry-Auth";
inline constexpr const char* HEADER_CONTENT_TYPE = "Content-Type";
inline constexpr const char* CONTENT_TYPE_JSON = "application/json";
// "Sentry sentry_version=7, sentry_client=<name/version>, sentry_key=<public key>" and, when the
// DSN has one, ", sentry_secret=<secret key>".
inline constexpr const char* AUTH_HEADER_FORMAT = "Sentry sentry_version={}, sentry_client={}/{}, sentry_key={}";
inline constexpr const char* AUTH_SECRET_FORMAT = ", sentry_secret={}";
inline constexpr const char* ERR_BAD_DSN = "Invalid DSN";

// ---- Event fields -----------------------------------------------------------------------------
inline constexpr const char* EVENT_PLATFORM = "native";
inline constexpr const char* EVENT_LEVEL_ERROR = "error";
inline constexpr const char* EVENT_LEVEL_WARNING = "warning";
inline constexpr const char* EVENT_LEVEL_INFO = "info";
inline constexpr const char* EVENT_LEVEL_DEBUG = "debug";
inline constexpr const char* UNKNOWN = "<unknown>";
// The event's "logger" for a record without a context tag.
inline constexpr const char* DEFAULT_LOGGER = "tilvo";
// The error reporter's worker thread.
inline constexpr const char* WORKER_THREAD_NAME = "reports";
inline constexpr const char* NOT_SET = "NOT_SET";
inline constexpr const char* START_TIME_FORMAT = "%Y-%m-%d %H:%M:%S";
// The record text as the error log shows it: "[24/Dec/2026:01:47:43] TAG message".
inline constexpr const char* RECORD_TIME_FORMAT = "[%d/%b/%Y:%H:%M:%S]";

// Frames of the logging call: those from the sink's return address on are taken (the sink's own
// frame, or this many innermost frames when that address is not found, are skipped), outermost
// first.
inline constexpr int STACK_SKIP_FRAMES = 1;
inline constexpr int STACK_TAKE_FRAMES = 7;
inline constexpr int STACK_CAPTURE_MAX = 64;
// Most entries of an exception chain (nested exceptions followed inward).
inline constexpr int MAX_EXCEPTION_CHAIN = 16;

// Replaces a secret in every text of an event.
inline constexpr const char* SECRET_MASK = "********";

// ---- Service ------------------------------------------------------------------------------------
inline constexpr const char* REASON_CONFIG_UPDATE = "config update";
inline constexpr const char* REASON_INIT = "init";
inline constexpr const char* QA_SUFFIX = " QS-US";
inline constexpr const char* MSG_UPDATING_SAMPLE_RATE = "Updating sentry sample rate to %s";
inline constexpr const char* MSG_ENABLING = "Updating sentry DSN - enabling remote error logging (%s)%s";
inline constexpr const char* MSG_DISABLING = "Disablig sentry remote error logging (%s)";
inline constexpr const char* MSG_BAD_DSN = "Sentry DSN not usable, remote error logging stays off: %s";

// ---- Delivery -----------------------------------------------------------------------------------
inline constexpr int MAX_MESSAGES = 50;
inline constexpr long long REPLENISH_MESSAGE_SEC = 600;
inline constexpr long SENTRY_CONN_TIMEOUT = 5;
inline constexpr long SENTRY_DEFAULT_RATELIMIT_SKIP_TIME = 300;
inline constexpr double SHUTDOWN_TIMEOUT = 3;
inline constexpr std::size_t SENTRY_PERSIST_OFFLINE_ERROR_COUNT = 5;
// Tasks the worker holds at most; a task submitted to a full queue is dropped.
inline constexpr std::size_t WORKER_QUEUE_CAPACITY = 100;
inline constexpr long HTTP_OK = 200;

inline constexpr const char* MSG_CANNOT_SEND = "Cannot send sentry event: %s";
inline constexpr const char* MSG_DISCARDING_RATE_LIMIT = "Discarding sentry event - rate limit period enabled";
inline constexpr const char* MSG_DELIVERY_FAILED = "Error occured while delivering a Sentry event. Original exception %s";
inline constexpr const char* MSG_RATELIMIT_HIT = "Sentry ratelimit hit, discarding events for: %s sec";
inline constexpr const char* MSG_NETWORK_UNAVAILABLE = "Discarding sentry event, network unavailable: %s";
inline constexpr const char* MSG_UNEXPECTED_RESPONSE = "Unexpected sentry response: %s";
inline constexpr const char* ERR_REPORTING_OFF = "remote error logging is off";

}  // namespace tilvo::report_const
