#include "log/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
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
    static void emit(std::string_view text) {
        try {
            write(Level::warning, text, client_const::CTX_MAIN, FormatArgs{});
        } catch (...) {
            // A write to standard error never fails.
        }
    }
};

struct State {
    std::mutex mutex;  // guards sinks, access_file and the saved stream buffers
    std::vector<std::shared_ptr<Sink>> sinks;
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

std::string safe_format(std::string_view msg, const FormatArgs& args) {
    try {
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
                                   record.tag, record.message);
    if (!record.exception.empty()) {
        line += record.exception;
        if (line.back() != '\n') line.push_back('\n');
    }
    return line;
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
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
    }
    struct stat st {};
    size_ = (::fstat(fd_, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void RotatingFile::rotate() {
    ::close(fd_);
    fd_ = -1;
    auto backup = [this](int n) { return std::filesystem::path(path_.string() + "." + std::to_string(n)); };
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
            throw std::system_error(errno, std::generic_category(), "cannot write log file " + path_.string());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
}

// ---- channels --------------------------------------------------------------------------

void init(const std::filesystem::path& log_folder) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        std::filesystem::create_directories(log_folder);
        s.access_file = std::make_unique<RotatingFile>(log_folder / LOG_ACCESS_FNAME);
        s.sinks.clear();
        s.sinks.push_back(std::make_shared<FileSink>(log_folder / LOG_ERROR_FNAME));
        if (!s.saved_cerr) {
            s.saved_cerr = std::cerr.rdbuf(&s.stream);
            s.saved_clog = std::clog.rdbuf(&s.stream);
        }
    }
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
}

void add_error_sink(std::shared_ptr<Sink> sink) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sinks.push_back(std::move(sink));
}

void write(Level level, std::string_view msg, std::string_view context, const FormatArgs& args,
           bool with_exception) {
    if (!g_initialized || t_in_write) return;
    t_in_write = true;
    struct Guard {
        ~Guard() { t_in_write = false; }
    } guard;
    Record record;
    record.level = level;
    record.tag = upper(context);
    record.message = safe_format(msg, args);
    if (with_exception) {
        record.exception_ptr = std::current_exception();
        record.exception = describe_exception(record.exception_ptr);
    }
    record.created = wall_now();

    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        sinks = state().sinks;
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

std::string mask_access_token(std::string_view line) {
    static constexpr std::string_view key = "access_token=";
    std::string out;
    out.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t pos = line.find(key, i);
        if (pos == std::string_view::npos) break;
        bool at_param_start = pos > 0 && (line[pos - 1] == '?' || line[pos - 1] == '&' || line[pos - 1] == ';');
        std::size_t value_start = pos + key.size();
        out.append(line.substr(i, value_start - i));
        if (!at_param_start) {
            i = value_start;
            continue;
        }
        std::size_t value_end = value_start;
        while (value_end < line.size() && line[value_end] != '&' && line[value_end] != ' ' &&
               line[value_end] != '#' && line[value_end] != '"' && line[value_end] != ';') {
            ++value_end;
        }
        out += ACCESS_TOKEN_MASK;
        i = value_end;
    }
    out.append(line.substr(i));
    return out;
}

void access(std::string_view line) {
    if (!g_initialized) return;
    std::string text = mask_access_token(line);
    text.push_back('\n');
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
