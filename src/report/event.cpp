#include "report/event.h"

#include <cxxabi.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <typeinfo>

#include <fmt/format.h>

#include "const/report_const.h"
#include "log/log.h"
#include "platform/stack.h"
#include "util/clock.h"

namespace tilvo::report {

namespace rc = report_const;

namespace {

constexpr std::string_view SECRET_KEYS[] = {"access_token", "lock_token", "oauth_token", "refresh_token",
                                            "password"};
constexpr std::string_view NESTED_PREFIX = "std::_Nested_exception<";

std::size_t find_ci(std::string_view text, std::string_view word, std::size_t from) {
    if (word.empty() || text.size() < word.size()) return std::string_view::npos;
    for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() &&
               std::tolower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(word[k])) {
            ++k;
        }
        if (k == word.size()) return i;
    }
    return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// Where the value after a key starts: past a closing quote of the key, blanks, "=" or ":", blanks.
// npos when the key is not followed by a separator.
std::size_t value_start(std::string_view s, std::size_t i) {
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) ++i;
    i = skip_blanks(s, i);
    if (i >= s.size() || (s[i] != '=' && s[i] != ':')) return std::string_view::npos;
    return skip_blanks(s, i + 1);
}

// End of a quoted value starting at the quote `i` (backslash escapes honoured): the index of the
// closing quote, or the text's end.
std::size_t quoted_end(std::string_view s, std::size_t i) {
    const char quote = s[i];
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        if (s[k] == '\\') {
            ++k;
        } else if (s[k] == quote) {
            return k;
        }
    }
    return s.size();
}

std::size_t plain_end(std::string_view s, std::size_t i) {
    while (i < s.size() && std::string_view("&,; \t\r\n\"'}]>)").find(s[i]) == std::string_view::npos) ++i;
    return i;
}

// End of a braced value starting at `i` (quotes skipped): one past the matching "}".
std::size_t braced_end(std::string_view s, std::size_t i) {
    int depth = 0;
    for (std::size_t k = i; k < s.size(); ++k) {
        if (s[k] == '"' || s[k] == '\'') {
            k = quoted_end(s, k);
        } else if (s[k] == '{') {
            ++depth;
        } else if (s[k] == '}' && --depth == 0) {
            return k + 1;
        }
    }
    return s.size();
}

// Replaces [begin, end) of `out` by the mask; returns where scanning goes on.
std::size_t mask_range(std::string& out, std::size_t begin, std::size_t end) {
    out.replace(begin, end - begin, rc::SECRET_MASK);
    return begin + std::string_view(rc::SECRET_MASK).size();
}

void mask_key_values(std::string& out, std::string_view key) {
    std::size_t pos = 0;
    while ((pos = find_ci(out, key, pos)) != std::string::npos) {
        const std::size_t start = value_start(out, pos + key.size());
        if (start == std::string::npos || start >= out.size()) {
            pos += key.size();
            continue;
        }
        if (out[start] == '"' || out[start] == '\'') {
            pos = mask_range(out, start + 1, quoted_end(out, start));
        } else {
            const std::size_t end = plain_end(out, start);
            pos = end > start ? mask_range(out, start, end) : start;
        }
    }
}

void mask_cookies(std::string& out) {
    std::size_t pos = 0;
    while ((pos = find_ci(out, "cookie", pos)) != std::string::npos) {
        std::size_t after = pos + 6;
        if (after < out.size() && (out[after] == 's' || out[after] == 'S')) ++after;
        const std::size_t start = value_start(out, after);
        if (start == std::string::npos || start >= out.size()) {
            pos = after;
            continue;
        }
        if (out[start] == '{') {
            pos = mask_range(out, start, braced_end(out, start));
        } else if (out[start] == '"' || out[start] == '\'') {
            pos = mask_range(out, start + 1, quoted_end(out, start));
        } else {
            // A header line: everything up to the line's end.
            std::size_t end = out.find_first_of("\r\n", start);
            if (end == std::string::npos) end = out.size();
            pos = end > start ? mask_range(out, start, end) : start;
        }
    }
}

std::string demangle(const char* name) {
    if (!name) return rc::UNKNOWN;
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
    std::string out = log::mask_access_token(text);
    for (std::string_view key : SECRET_KEYS) mask_key_values(out, key);
    mask_cookies(out);
    return out;
}

[[gnu::noinline]] std::vector<void*> capture_stack(void* from, int skip) {
    const std::vector<void*> frames = platform::return_addresses(rc::STACK_CAPTURE_MAX);
    const int n = static_cast<int>(frames.size());
    int start = 1 + skip;
    for (int i = 0; i < n; ++i) {
        if (frames[i] == from) {
            start = i;
            break;
        }
    }
    std::vector<void*> out;
    for (int i = start; i < n; ++i) out.push_back(frames[i]);
    return out;
}

Json sentry_frame(void* address) {
    // A return address points after its call; the call itself is one byte before.
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    void* lookup = reinterpret_cast<void*>(pc > 0 ? pc - 1 : pc);
    const platform::CodeLocation where = platform::locate_code(lookup);
    Json frame = Json::object();
    if (where.found) {
        frame["function"] = !where.symbol.empty() ? demangle(where.symbol.c_str()) : std::string(rc::UNKNOWN);
        frame["module"] = where.module.empty() ? std::string(rc::UNKNOWN) : where.module;
        frame["instruction_addr"] = fmt::format("{:#x}", pc - where.module_base);
    } else {
        frame["function"] = rc::UNKNOWN;
        frame["module"] = rc::UNKNOWN;
        frame["instruction_addr"] = fmt::format("{:#x}", pc);
    }
    return frame;
}

Json sentry_stacktrace(const std::vector<void*>& addresses) {
    Json frames = Json::array();
    for (void* a : addresses) frames.push_back(sentry_frame(a));
    return Json{{"frames", frames}};
}

Json logging_call_stacktrace(const std::vector<void*>& stack, int take) {
    const std::size_t n = std::min<std::size_t>(stack.size(), static_cast<std::size_t>(std::max(take, 0)));
    std::vector<void*> outermost_first(stack.rend() - static_cast<std::ptrdiff_t>(n), stack.rend());
    return sentry_stacktrace(outermost_first);
}

std::string exception_type_name(std::exception_ptr ep) {
    if (!ep) return rc::UNKNOWN;
    std::string name;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        name = demangle(typeid(e).name());
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        name = t ? demangle(t->name()) : std::string(rc::UNKNOWN);
    }
    if (name.rfind(NESTED_PREFIX, 0) == 0 && name.back() == '>') {
        name = name.substr(NESTED_PREFIX.size(), name.size() - NESTED_PREFIX.size() - 1);
    }
    return name;
}

Json sentry_exception_chain(std::exception_ptr ep, const Json& first_stacktrace) {
    Json values = Json::array();
    for (int depth = 0; ep && depth < rc::MAX_EXCEPTION_CHAIN; ++depth) {
        std::string value;
        std::exception_ptr next;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            value = e.what();
            if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
        } catch (...) {
        }
        Json entry = Json::object();
        entry["type"] = exception_type_name(ep);
        entry["value"] = mask_secrets(value);
        if (depth == 0) entry["stacktrace"] = first_stacktrace;
        values.push_back(std::move(entry));
        ep = next;
    }
    return values;
}

std::string new_event_id() {
    static std::mutex mutex;
    static std::mt19937_64 engine(std::random_device{}());
    std::uint64_t hi, lo;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hi = engine();
        lo = engine();
    }
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
    return fmt::format("{:016x}{:016x}", hi, lo);
}

std::string iso_timestamp(double when) {
    const double whole = std::floor(when);
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    const int micros = std::min(999999, static_cast<int>((when - whole) * 1e6));
    return fmt::format("{}.{:06d}Z", buf, micros);
}

Json prepare_event(const Json& event, std::string_view level) {
    Json out = Json::object();
    out["event_id"] = new_event_id();
    out["timestamp"] = iso_timestamp(util::clock().now());
    out["level"] = std::string(level);
    out["platform"] = rc::EVENT_PLATFORM;
    out["sdk"] = Json{{"name", rc::CLIENT_NAME}, {"version", rc::CLIENT_VERSION}};
    for (const auto& [key, value] : event.items()) out[key] = value;
    return out;
}

}  // namespace tilvo::report
