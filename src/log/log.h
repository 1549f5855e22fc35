#pragma once
// Tagged logging into the rotating "error.log", the access log and the general channel.
//
// Call convention: level, message, context tag (client_const::CTX_...), format arguments.
//   log::info("Network state changed to: {state}", CTX_MONITOR, log::arg("state", "enabled"));
//   log::warn("File {0} already in monitor loop", CTX_MONITOR, path);
// Messages written with "%s"/"%r" are filled in by the caller first, with log::pct:
//   log::error(log::pct(MSG_USER_NOT_FOUND, {user, cfs}), CTX_DB);  // %r quotes cfs
// The message always goes through safe_format, so braces in a caller-built text
// give the ": unable to format: " suffix, exactly as for a bad format.
// Outside values may be inserted as they are: every line written to "error.log" and
// "access.log" has its control characters escaped (see escape_control), so one record is
// one line. A whole outside body goes in through excerpt, which keeps its first 1 KiB.
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "const/log_const.h"
#include "util/path_text.h"

namespace tilvo::log {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* level_name(Level level);

// Text form of a value, as a message shows it: strings as they are, booleans as
// "True"/"False", an absent optional as "None", numbers in their shortest form.
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s ? std::string(s) : std::string("None"); }
inline std::string to_text(bool b) { return b ? "True" : "False"; }
inline std::string to_text(const std::filesystem::path& p) { return util::lossy_utf8_text(p); }
template <class T>
    requires std::is_arithmetic_v<T>
std::string to_text(T v) {
    return fmt::format("{}", v);
}
template <class T>
std::string to_text(const std::optional<T>& v) {
    return v ? to_text(*v) : std::string("None");
}

// The quoted form ("%r"): the text in single quotes, a quote or backslash inside escaped.
std::string repr(std::string_view s);
inline std::string repr(const std::string& s) { return repr(std::string_view(s)); }
inline std::string repr(const char* s) { return repr(std::string_view(s)); }
inline std::string repr(const std::optional<std::string>& s) { return s ? repr(std::string_view(*s)) : std::string("None"); }

// Fills "%s" and "%r" placeholders in order: "%s" takes the text as given, "%r" its quoted
// form; "%%" is one "%". Missing values leave the placeholder as it stands.
std::string pct(std::string_view format, std::initializer_list<std::string> values);

struct NamedArg {
    std::string name;
    std::string value;
};
template <class T>
NamedArg arg(std::string name, const T& value) {
    return NamedArg{std::move(name), to_text(value)};
}

struct FormatArgs {
    std::vector<std::string> positional;
    std::vector<NamedArg> named;
};

// "{0}", "{}" and "{name}" placeholders, "{{" and "}}" literal braces. Never throws: on a
// failure the message comes back unformatted followed by ": unable to format: <why>".
std::string safe_format(std::string_view msg, const FormatArgs& args = {});

namespace detail {
inline void collect(FormatArgs&) {}
template <class T, class... Rest>
void collect(FormatArgs& out, const T& first, const Rest&... rest) {
    if constexpr (std::is_same_v<std::decay_t<T>, NamedArg>) {
        out.named.push_back(first);
    } else {
        out.positional.push_back(to_text(first));
    }
    collect(out, rest...);
}
template <class... A>
FormatArgs make_args(const A&... a) {
    FormatArgs out;
    collect(out, a...);
    return out;
}
}  // namespace detail

// One record on the error channel.
struct Record {
    Level level = Level::info;
    std::string tag;        // upper-cased context tag
    std::string message;    // formatted message
    std::string exception;  // description of the attached exception, empty when none
    std::exception_ptr exception_ptr;  // the attached exception itself, for the error reporter
    double created = 0;     // wall-clock seconds
};

// A receiver of error-channel records; sinks are called in the order they were attached.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void emit(const Record& record) = 0;
};

// Size-rotating file: before a line is written, when the current length plus the line
// would reach max_bytes, "f" becomes "f.1" (older backups move up by one, the last dropped).
class RotatingFile {
public:
    static constexpr std::uint64_t MAX_LOG_FILE_SIZE = 5ull * 1024 * 1024;
    static constexpr int LOG_BACKUP_COUNT = 5;

    explicit RotatingFile(std::filesystem::path path, std::uint64_t max_bytes = MAX_LOG_FILE_SIZE,
                          int backup_count = LOG_BACKUP_COUNT);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    void write(std::string_view text);  // one whole record, line break included
    const std::filesystem::path& path() const { return path_; }

private:
    void open();
    void rotate();

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// "%(levelname)-5s %(message)s" over "[timestamp] TAG message", then the exception's
// description on the next line; message and description pass through escape_control.
std::string format_error_line(const Record& record);

// The text with its control characters written as visible escapes, so that it stays on one
// line and sends nothing to a terminal: "\n", "\r", "\t", other C0 characters and DEL as
// "\x1b"-style bytes, C1 characters (U+0080 to U+009F) as "\u009b", and bytes that are not
// UTF-8 as "\xff". Printable ASCII and other UTF-8 text stay as they are.
std::string escape_control(std::string_view text);

// At most the first log_const::EXCERPT_MAX_BYTES bytes of an outside body (not splitting a
// UTF-8 character), followed by a marker with the body's whole length when it was cut.
std::string excerpt(std::string_view body, std::size_t max = log_const::EXCERPT_MAX_BYTES);

// An outside value as it may go into a log line: at most log_const::OUTSIDE_VALUE_MAX_BYTES,
// cut with the excerpt marker. Mask secrets before cutting.
std::string outside(std::string_view value);

// While one lives, the calling thread writes at most `total` bytes to the log files ("error.log"
// and "access.log" together): a line beyond what is left is cut with log_const::BUDGET_MARKER,
// or dropped when not even the marker fits. Error lines leave `reserve` bytes of it to the
// access line, which is written last. The listener opens one around each request.
class RequestLogBudget {
public:
    explicit RequestLogBudget(std::size_t total = log_const::REQUEST_LOG_MAX_BYTES,
                              std::size_t reserve = log_const::ACCESS_LINE_RESERVE_BYTES);
    ~RequestLogBudget();
    RequestLogBudget(const RequestLogBudget&) = delete;
    RequestLogBudget& operator=(const RequestLogBudget&) = delete;

    // The line as it may be written now (possibly cut, empty when dropped), counted as spent.
    // Without a budget on this thread the line comes back unchanged.
    static std::string spend(std::string line, bool access_line);

private:
    std::size_t left_;
    std::size_t reserve_;
    RequestLogBudget* outer_;
};

// Kinds of refusal that outside requests can cause at will, each throttled on its own.
enum class Refusal : int { foreign_host = 0, untrusted_origin, bad_redirect, bad_body };
inline constexpr int REFUSAL_KINDS = 4;

// Per kind: the first REFUSAL_LINES_PER_WINDOW refusals of a window are logged one line each,
// later ones only counted; the first refusal (or flush) after the window has ended starts a new
// window and first writes one summary line with the count.
class RefusalThrottle {
public:
    struct Verdict {
        bool log_this = false;        // write this refusal's own line
        std::size_t summary = 0;      // > 0: first write a summary of that many unlogged ones
    };
    Verdict admit(Refusal kind, double now);
    // Summaries of windows that ended by `now` with unlogged refusals, per kind (0: none).
    std::array<std::size_t, REFUSAL_KINDS> flush(double now);

private:
    struct Window {
        double start = -1e300;
        int logged = 0;
        std::size_t unlogged = 0;
    };
    std::mutex mutex_;
    std::array<Window, REFUSAL_KINDS> windows_;
};

// Logs a refusal of that kind through the process's throttle (steady clock).
void refusal(Refusal kind, Level level, std::string_view msg, std::string_view context);
// Writes the summaries of ended windows; the access log calls it with every line.
void flush_refusals();

// The "error.log" sink: a rotating file with the error-line layout.
class FileSink : public Sink {
public:
    explicit FileSink(std::filesystem::path path) : file_(std::move(path)) {}
    void emit(const Record& record) override {
        std::string line = RequestLogBudget::spend(format_error_line(record), false);
        if (!line.empty()) file_.write(line);
    }

private:
    RotatingFile file_;
};

inline constexpr const char* LOG_ACCESS_FNAME = "access.log";
inline constexpr const char* LOG_ERROR_FNAME = "error.log";

// Opens "access.log" and "error.log" in log_folder, attaches the error file sink, and turns
// std::cerr and std::clog into CTX_MAIN warning records. Throws on a file-system error.
void init(const std::filesystem::path& log_folder);
// Tests only: detaches every sink, restores std::cerr/std::clog, back to uninitialised.
void reset_for_tests();

// Appends a sink after those already attached (the error reporter attaches after the file).
void add_error_sink(std::shared_ptr<Sink> sink);

// Writes one record. Before init the record is held in memory (the first
// log_const::START_BUFFER_MAX_RECORDS of them) and written, with its own time and level,
// when init has opened "error.log"; past the bound records are counted, not held, and one
// warning after the held ones says how many were dropped.
void write(Level level, std::string_view msg, std::string_view context, const FormatArgs& args,
           bool with_exception = false);

template <class... A>
void log(Level level, std::string_view msg, std::string_view context, const A&... a) {
    write(level, msg, context, detail::make_args(a...));
}
template <class... A>
void info(std::string_view msg, std::string_view context, const A&... a) {
    write(Level::info, msg, context, detail::make_args(a...));
}
template <class... A>
void warn(std::string_view msg, std::string_view context, const A&... a) {
    write(Level::warning, msg, context, detail::make_args(a...));
}
template <class... A>
void error(std::string_view msg, std::string_view context, const A&... a) {
    write(Level::error, msg, context, detail::make_args(a...));
}
// Error level with the exception being handled (std::current_exception) attached.
template <class... A>
void exception(std::string_view msg, std::string_view context, const A&... a) {
    write(Level::error, msg, context, detail::make_args(a...), true);
}

// Return addresses of the calling thread's stack, innermost first, at most `max`. The error
// reporter installs the platform's at start; until then Traced records nothing.
using StackCapturer = std::vector<void*> (*)(std::size_t max);
void set_stack_capturer(StackCapturer capturer);

// Base of the service's own exceptions: records the stack where the exception is made, that is
// where it is thrown, so that a report of it shows that place rather than where it was logged.
// The stack starts at the caller of this constructor: the first frames are the constructors of
// the derived exception types that were not inlined, then the function that threw.
class Traced {
public:
    Traced();
    const std::vector<void*>& stack() const { return stack_; }

private:
    std::vector<void*> stack_;
};

// The readable form of a mangled C++ name (a type's or a function's); the name itself when it
// does not demangle.
std::string demangle(const char* name);

// Description of an exception: "<type>: <what>".
std::string describe_exception(std::exception_ptr ep);

// The general channel: below warning dropped; otherwise the message goes to standard error
// as one line (after init it becomes a CTX_MAIN warning record).
void general(Level level, std::string_view msg);

// Replaces the value of every "access_token" query parameter in a URL or request target,
// reading the query as the listener does: from the first "?" up to a "#", split at "&", each
// name percent-decoded ("+" a blank), so any spelling of the name ("access%5Ftoken") counts.
std::string mask_access_token_url(std::string_view url);
// The same over free text such as a whole access line: a parameter starts after "?", "&" or
// ";", and its value ends at "&", "#", a blank or a double quote.
std::string mask_access_token(std::string_view line);
// Writes one access line (the token masked, control characters escaped, a line break
// added); dropped before init.
void access(std::string_view line);

}  // namespace tilvo::log
