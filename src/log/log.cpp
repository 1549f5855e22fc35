#include "log/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <streambuf>
#include <system_error>
#include <typeinfo>

#include <fmt/args.h>

#include "const/client_const.h"
#include "const/log_const.h"
#include "platform/files.h"
#include "util/path_text.h"

namespace tilvo::log {

namespace {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// "[24/Dec/2026:01:47:43]" in local time.
std::string timestamp(double when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "[%d/%b/%Y:%H:%M:%S]", &tm);
    return buf;
}


// Each write of the replaced standard error stream becomes one CTX_MAIN warning record.
class StreamToLogger : public std::streambuf {
protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        emit(std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }
    int_type overflow(int_type ch) override {
        if (ch != traits_type::eof()) {
            char c = traits_type::to_char_type(ch);
            emit(std::string_view(&c, 1));
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return 0; }

private:
    // A write that ends a line ends the record's line: its own line break is not part of it.
    static void emit(std::string_view text) {
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        try {
            write(Level::warning, text, client_const::CTX_MAIN, FormatArgs{});
        } catch (...) {
            // A write to standard error never fails.
        }
    }
};

struct State {
    std::mutex mutex;  // guards sinks, access_file, early and the saved stream buffers; g_initialized changes under it
    std::vector<std::shared_ptr<Sink>> sinks;
    std::vector<Record> early;     // records made before init, oldest first
    std::size_t early_dropped = 0;  // records made before init past the bound of early
    std::unique_ptr<RotatingFile> access_file;
    StreamToLogger stream;
    std::streambuf* saved_cerr = nullptr;
    std::streambuf* saved_clog = nullptr;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may log during exit
    return *s;
}

std::atomic<bool> g_initialized{false};
thread_local bool t_in_write = false;

}  // namespace

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

std::string repr(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    for (char c : s) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string pct(std::string_view format, std::initializer_list<std::string> values) {
    std::string out;
    out.reserve(format.size() + 32);
    auto it = values.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            char n = format[i + 1];
            if (n == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
            if ((n == 's' || n == 'r') && it != values.end()) {
                out += (n == 's') ? *it : repr(*it);
                ++it;
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

namespace {

// Whether a message may ask for the argument at index `count` of a list of `count` arguments,
// by number ("{2}", also as a width "{:{2}}") or as the next automatic one ("{}", "{:"). With
// named arguments, fmt 9's dynamic argument list reads that one past its end instead of
// failing (an out-of-bounds read that ends in an abort). Reports every such field and, in rare
// texts, more: a literal "{{" pair is never a field start, any other '{' is taken as one.
bool asks_past_last_argument(std::string_view msg, std::size_t count) {
    std::size_t automatic = 0;
    for (std::size_t i = 0; i + 1 < msg.size(); ++i) {
        if (msg[i] != '{') continue;
        const char next = msg[i + 1];
        if (next == '{') {
            ++i;
        } else if (next == '}' || next == ':') {
            if (++automatic > count) return true;
        } else if (next >= '0' && next <= '9') {
            std::size_t id = 0;
            for (std::size_t j = i + 1; j < msg.size() && msg[j] >= '0' && msg[j] <= '9' && id < count; ++j) {
                id = id * 10 + static_cast<std::size_t>(msg[j] - '0');
            }
            if (id >= count) return true;
        }
    }
    return false;
}

}  // namespace

std::string safe_format(std::string_view msg, const FormatArgs& args) {
    try {
        if (!args.named.empty() && asks_past_last_argument(msg, args.positional.size() + args.named.size())) {
            throw fmt::format_error("argument not found");
        }
        fmt::dynamic_format_arg_store<fmt::format_context> store;
        for (const auto& p : args.positional) store.push_back(p);
        for (const auto& n : args.named) store.push_back(fmt::arg(n.name.c_str(), n.value));
        return fmt::vformat(fmt::string_view(msg.data(), msg.size()), store);
    } catch (const std::exception& e) {
        std::string out(msg);
        out += ": unable to format: ";
        out += e.what();
        return out;
    }
}

namespace {
std::atomic<StackCapturer> g_stack_capturer{nullptr};
}  // namespace

void set_stack_capturer(StackCapturer capturer) { g_stack_capturer = capturer; }

Traced::Traced() {
    // The first frame is this constructor's own: left out, since a system that names no
    // functions (Windows reports module offsets) could not tell it from the throwing function.
    if (StackCapturer capture = g_stack_capturer.load()) {
        stack_ = capture(log_const::TRACED_STACK_MAX_FRAMES + 1);
        if (!stack_.empty()) stack_.erase(stack_.begin());
    }
}

std::string describe_exception(std::exception_ptr ep) {
    if (!ep) return {};
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string format_error_line(const Record& record) {
    std::string line = fmt::format("{:<5} {} {}{}\n", level_name(record.level), timestamp(record.created),
                                   escape_control(record.tag), escape_control(record.message));
    if (!record.exception.empty()) {
        line += escape_control(record.exception);
        line.push_back('\n');
    }
    return line;
}

namespace {

// Length of the well-formed UTF-8 sequence of two or more bytes at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    }
    return len;
}

bool plain_ascii(std::string_view s) {
    for (char c : s) {
        if (c < 0x20 || c > 0x7e) return false;  // a byte above 0x7f fails one test, signed char or not
    }
    return true;
}

}  // namespace

std::string escape_control(std::string_view text) {
    if (plain_ascii(text)) return std::string(text);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    auto byte_escape = [&out](unsigned char c) {
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20 || c == 0x7f) byte_escape(c);
            else out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence(text, i);
        if (len == 0) {
            byte_escape(c);
            ++i;
        } else if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            unsigned char cp = static_cast<unsigned char>(text[i + 1]);  // U+0080 to U+009F
            out += "\\u00";
            out.push_back(hex[cp >> 4]);
            out.push_back(hex[cp & 0xf]);
            i += 2;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

namespace {

// Where to cut `text` (longer than `max`) so that no UTF-8 character is split.
std::size_t cut_point(std::string_view text, std::size_t max) {
    std::size_t cut = max;
    // Back to the first byte of a UTF-8 character split by the cut (a sequence has at most 4 bytes).
    while (cut > 0 && max - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut = max;  // not UTF-8 anyway
    return cut;
}

thread_local RequestLogBudget* t_budget = nullptr;

}  // namespace

std::string excerpt(std::string_view body, std::size_t max) {
    if (body.size() <= max) return std::string(body);
    return std::string(body.substr(0, cut_point(body, max))) +
           safe_format(log_const::EXCERPT_MARKER, detail::make_args(body.size()));
}

std::string outside(std::string_view value) { return excerpt(value, log_const::OUTSIDE_VALUE_MAX_BYTES); }

RequestLogBudget::RequestLogBudget(std::size_t total, std::size_t reserve)
    : left_(total), reserve_(std::min(reserve, total)), outer_(t_budget) {
    t_budget = this;
}

RequestLogBudget::~RequestLogBudget() { t_budget = outer_; }

std::string RequestLogBudget::spend(std::string line, bool access_line) {
    RequestLogBudget* b = t_budget;
    if (!b) return line;
    const std::size_t allowed = access_line ? b->left_ : (b->left_ > b->reserve_ ? b->left_ - b->reserve_ : 0);
    if (line.size() > allowed) {
        std::string marker = safe_format(log_const::BUDGET_MARKER, detail::make_args(line.size()));
        marker.push_back('\n');
        if (allowed <= marker.size()) {
            line.clear();
        } else {
            line.resize(cut_point(line, allowed - marker.size()));
            line += marker;
        }
    }
    b->left_ -= line.size();
    return line;
}

RefusalThrottle::Verdict RefusalThrottle::admit(Refusal kind, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Window& w = windows_[static_cast<std::size_t>(kind)];
    Verdict v;
    if (now - w.start >= log_const::REFUSAL_WINDOW_SECONDS || now < w.start) {
        v.summary = w.unlogged;
        w = Window{};
        w.start = now;
    }
    if (w.logged < log_const::REFUSAL_LINES_PER_WINDOW) {
        ++w.logged;
        v.log_this = true;
    } else {
        ++w.unlogged;
    }
    return v;
}

std::array<std::size_t, REFUSAL_KINDS> RefusalThrottle::flush(double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<std::size_t, REFUSAL_KINDS> out{};
    for (std::size_t k = 0; k < windows_.size(); ++k) {
        Window& w = windows_[k];
        if (w.unlogged > 0 && (now - w.start >= log_const::REFUSAL_WINDOW_SECONDS || now < w.start)) {
            out[k] = w.unlogged;
            // The window goes on from here: the next refusal is logged in a window of its own.
            w = Window{};
        }
    }
    return out;
}

namespace {

RefusalThrottle& refusal_throttle() {
    static RefusalThrottle* t = new RefusalThrottle();  // never destroyed: threads may log during exit
    return *t;
}

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void write_summary(std::size_t kind, std::size_t count, std::string_view context) {
    write(Level::warning, log_const::MSG_REFUSALS_SUMMARY, context,
          detail::make_args(count, log_const::REFUSAL_NOUNS[kind]));
}

}  // namespace

void refusal(Refusal kind, Level level, std::string_view msg, std::string_view context) {
    const RefusalThrottle::Verdict v = refusal_throttle().admit(kind, steady_now());
    if (v.summary > 0) write_summary(static_cast<std::size_t>(kind), v.summary, context);
    if (v.log_this) write(level, msg, context, FormatArgs{});
}

void flush_refusals() {
    const auto summaries = refusal_throttle().flush(steady_now());
    for (std::size_t k = 0; k < summaries.size(); ++k) {
        if (summaries[k] > 0) write_summary(k, summaries[k], client_const::CTX_CLIENT);
    }
}

// ---- RotatingFile -----------------------------------------------------------------------

RotatingFile::RotatingFile(std::filesystem::path path, std::uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::open() {
    // Shared for reading, writing and deletion on Windows: the user's programs can read the log,
    // and rotation renames it even while another program holds it open.
    fd_ = platform::open_file(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open log file " + util::utf8_text(path_));
    }
    struct stat st {};
    size_ = (::fstat(fd_, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void RotatingFile::rotate() {
    ::close(fd_);
    fd_ = -1;
    auto backup = [this](int n) {
        std::filesystem::path p = path_;
        p += util::path_from_utf8("." + std::to_string(n));
        return p;
    };
    std::error_code ec;
    for (int i = backup_count_ - 1; i >= 1; --i) {
        if (std::filesystem::exists(backup(i), ec)) std::filesystem::rename(backup(i), backup(i + 1), ec);
    }
    if (backup_count_ > 0) std::filesystem::rename(path_, backup(1), ec);
    else std::filesystem::remove(path_, ec);
    open();
}

void RotatingFile::write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (max_bytes_ > 0 && size_ > 0 && size_ + text.size() >= max_bytes_) rotate();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write log file " + util::utf8_text(path_));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
}

// ---- channels --------------------------------------------------------------------------

void init(const std::filesystem::path& log_folder) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::filesystem::create_directories(log_folder);
    s.access_file = std::make_unique<RotatingFile>(log_folder / LOG_ACCESS_FNAME);
    s.sinks.clear();
    s.sinks.push_back(std::make_shared<FileSink>(log_folder / LOG_ERROR_FNAME));
    if (!s.saved_cerr) {
        s.saved_cerr = std::cerr.rdbuf(&s.stream);
        s.saved_clog = std::clog.rdbuf(&s.stream);
    }
    // The records held since start-up go first, under the lock, so that no later record
    // from another thread comes before them.
    if (s.early_dropped > 0) {
        Record note;
        note.level = Level::warning;
        note.tag = upper(client_const::CTX_MAIN);
        note.message = safe_format(log_const::MSG_START_RECORDS_DROPPED, detail::make_args(s.early_dropped));
        note.created = wall_now();
        s.early.push_back(std::move(note));
    }
    for (const Record& record : s.early) {
        for (const auto& sink : s.sinks) {
            try {
                sink->emit(record);
            } catch (...) {
                // As for any record: a failing sink does not stop start-up.
            }
        }
    }
    s.early.clear();
    s.early.shrink_to_fit();
    s.early_dropped = 0;
    g_initialized = true;
}

void reset_for_tests() {
    State& s = state();
    g_initialized = false;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.saved_cerr) {
        std::cerr.rdbuf(s.saved_cerr);
        std::clog.rdbuf(s.saved_clog);
        s.saved_cerr = s.saved_clog = nullptr;
    }
    s.sinks.clear();
    s.access_file.reset();
    s.early.clear();
    s.early_dropped = 0;
}

void add_error_sink(std::shared_ptr<Sink> sink) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sinks.push_back(std::move(sink));
}

void write(Level level, std::string_view msg, std::string_view context, const FormatArgs& args,
           bool with_exception) {
    if (t_in_write) return;
    t_in_write = true;
    struct Guard {
        ~Guard() { t_in_write = false; }
    } guard;
    Record record;
    record.level = level;
    record.tag = upper(context);
    record.message = excerpt(safe_format(msg, args), log_const::RECORD_MAX_BYTES);
    if (with_exception) {
        record.exception_ptr = std::current_exception();
        record.exception = describe_exception(record.exception_ptr);
    }
    record.created = wall_now();

    std::vector<std::shared_ptr<Sink>> sinks;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!g_initialized) {
            // Before init: the oldest records are kept (they say how start-up went), the
            // later ones only counted.
            if (s.early.size() < log_const::START_BUFFER_MAX_RECORDS) s.early.push_back(std::move(record));
            else ++s.early_dropped;
            return;
        }
        sinks = s.sinks;
    }
    for (const auto& sink : sinks) {
        try {
            sink->emit(record);
        } catch (...) {
            // One failing sink does not keep the record from the others.
        }
    }
}

void general(Level level, std::string_view msg) {
    if (level < Level::warning) return;
    std::string line(msg);
    line.push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a raw query parameter name decodes, as the listener decodes it ("%XX" in either
// case, "+" a blank), to exactly "access_token".
bool is_token_name(std::string_view raw) {
    static constexpr std::string_view want = log_const::ACCESS_TOKEN_PARAM;
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size(); ++i, ++n) {
        char c = raw[i];
        if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        if (n >= want.size() || want[n] != c) return false;
    }
    return n == want.size();
}

}  // namespace

std::string mask_access_token_url(std::string_view url) {
    std::size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::size_t end = url.find('#', q + 1);
    if (end == std::string_view::npos) end = url.size();
    std::string out(url.substr(0, q + 1));
    std::size_t start = q + 1;
    while (true) {
        std::size_t amp = url.find('&', start);
        if (amp == std::string_view::npos || amp > end) amp = end;
        std::string_view part = url.substr(start, amp - start);
        std::size_t eq = part.find('=');
        if (eq != std::string_view::npos && is_token_name(part.substr(0, eq))) {
            out.append(part.substr(0, eq + 1));
            out += log_const::ACCESS_TOKEN_MASK;
        } else {
            out.append(part);
        }
        if (amp == end) break;
        out.push_back('&');
        start = amp + 1;
    }
    out.append(url.substr(end));
    return out;
}

std::string mask_access_token(std::string_view line) {
    static constexpr std::string_view name_end = "=&# \"";
    static constexpr std::string_view value_end = "&# \"";
    std::string out;
    out.reserve(line.size());
    std::size_t copied = 0;  // line[0, copied) is in out
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '?' && line[i] != '&' && line[i] != ';') continue;
        std::size_t name = i + 1;
        std::size_t eq = line.find_first_of(name_end, name);
        if (eq == std::string_view::npos || line[eq] != '=' || !is_token_name(line.substr(name, eq - name))) continue;
        std::size_t value = eq + 1;
        std::size_t stop = line.find_first_of(value_end, value);
        if (stop == std::string_view::npos) stop = line.size();
        out.append(line.substr(copied, value - copied));
        out += log_const::ACCESS_TOKEN_MASK;
        copied = stop;
        i = stop - 1;  // the loop's step lands on the byte that ended the value
    }
    out.append(line.substr(copied));
    return out;
}

void access(std::string_view line) {
    if (!g_initialized) return;
    flush_refusals();
    std::string text = escape_control(mask_access_token(line));
    text.push_back('\n');
    text = RequestLogBudget::spend(std::move(text), true);
    if (text.empty()) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.access_file) {
        try {
            s.access_file->write(text);
        } catch (...) {
        }
    }
}

}  // namespace tilvo::log
