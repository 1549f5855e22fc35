#include "http_client/retry.h"

#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

#include "const/http_client_const.h"
#include "log/log.h"
#include "util/clock.h"

namespace tilvo::http_client {

namespace c = http_client_const;

namespace {

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
    }
    return true;
}

bool to_int(std::string_view s, long long& out) {
    if (!all_digits(s) || s.size() > 9) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// 1 to 12 for "Nov", "nov", "November"; 0 otherwise.
int month_number(std::string_view token) {
    static constexpr std::array<const char*, 12> full = {"january", "february", "march",     "april",
                                                         "may",     "june",     "july",      "august",
                                                         "september", "october", "november", "december"};
    std::string t = lower(token);
    for (std::size_t i = 0; i < full.size(); ++i) {
        std::string_view name = full[i];
        if (t == name || t == name.substr(0, 3)) return static_cast<int>(i) + 1;
    }
    return 0;
}

bool is_weekday(std::string_view token) {
    static constexpr std::array<const char*, 7> days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    std::string t = lower(token);
    if (!t.empty() && t.back() == ',') t.pop_back();
    if (t.size() < 3) return false;
    for (const char* d : days) {
        if (t.compare(0, 3, d) == 0) return true;
    }
    return false;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool parse_time(std::string_view text, long long& h, long long& m, long long& s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 2 && parts.size() != 3) return false;
    s = 0;
    if (!to_int(parts[0], h) || !to_int(parts[1], m)) return false;
    if (parts.size() == 3 && !to_int(parts[2], s)) return false;
    return h <= 23 && m <= 59 && s <= 60;
}

}  // namespace

std::optional<long long> parse_rfc2822_as_utc(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::string_view rest = trim(text);
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && !is_space(rest[end])) ++end;
        tokens.push_back(rest.substr(0, end));
        rest = trim(rest.substr(end));
    }
    if (tokens.empty()) return std::nullopt;
    // A leading day name, with or without its comma; "Mon,20" glued to the day also reads.
    std::string first_rest;
    if (tokens[0].back() == ',' || is_weekday(tokens[0])) {
        std::string_view t = tokens[0];
        std::size_t comma = t.find(',');
        if (comma != std::string_view::npos && comma + 1 < t.size()) {
            first_rest = std::string(t.substr(comma + 1));
            tokens[0] = first_rest;
        } else {
            tokens.erase(tokens.begin());
        }
    }
    if (tokens.size() < 4) return std::nullopt;
    std::string_view dd = tokens[0], mm = tokens[1], yy = tokens[2], tm = tokens[3];
    int month = month_number(mm);
    if (month == 0) {  // "Nov 6 ..." with the month first
        std::swap(dd, mm);
        month = month_number(mm);
        if (month == 0) return std::nullopt;
    }
    if (yy.find(':') != std::string_view::npos) std::swap(yy, tm);  // "6 Nov 08:49:37 1994"
    if (!dd.empty() && dd.back() == ',') dd.remove_suffix(1);
    if (!yy.empty() && yy.back() == ',') yy.remove_suffix(1);
    long long day = 0, year = 0, h = 0, m = 0, s = 0;
    if (!to_int(dd, day) || !to_int(yy, year) || !parse_time(tm, h, m, s)) return std::nullopt;
    if (day < 1 || day > 31) return std::nullopt;
    if (yy.size() <= 2) year += year > 68 ? 1900 : 2000;
    long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return days * 86400 + h * 3600 + m * 60 + s;
}

long parse_retry_header(const std::optional<std::string>& value) {
    return parse_retry_header(value, util::clock().now());
}

long parse_retry_header(const std::optional<std::string>& value, double now) {
    if (!value || value->empty()) return 0;
    try {
        if (auto when = parse_rfc2822_as_utc(*value)) {
            double diff = static_cast<double>(*when) - now;
            if (std::isfinite(diff) && diff < static_cast<double>(LONG_MAX) && diff > static_cast<double>(LONG_MIN)) {
                long result = static_cast<long>(diff);  // toward zero
                log::general(log::Level::debug, log::pct(c::MSG_RETRY_PARSED, {*value, std::to_string(result)}));
                return result;
            }
        }
        std::string_view t = trim(*value);
        bool negative = false;
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
            negative = t.front() == '-';
            t.remove_prefix(1);
        }
        if (all_digits(t)) {
            long long n = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            if (ec == std::errc::result_out_of_range) return negative ? LONG_MIN : LONG_MAX;
            if (ec == std::errc() && p == t.data() + t.size()) return static_cast<long>(negative ? -n : n);
        }
        log::general(log::Level::warning, log::pct(c::MSG_RETRY_INVALID, {*value}));
    } catch (...) {
        // Never fails: the value counts as not given.
    }
    return 0;
}

}  // namespace tilvo::http_client
