#include "util/config.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "const/path_const.h"
#include "log/log.h"
#include "util/paths.h"
#include "util/path_text.h"

namespace tilvo::util {

namespace pc = path_const;

ConfigValue LocalConfig::get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? ConfigValue{} : it->second;
}

std::optional<std::string> LocalConfig::text(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<long long> LocalConfig::integer(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const auto* n = std::get_if<long long>(&it->second)) return *n;
    return std::nullopt;
}

bool LocalConfig::has(std::string_view key) const {
    auto it = values_.find(key);
    return it != values_.end() && !std::holds_alternative<std::monostate>(it->second);
}

void LocalConfig::set(std::string key, ConfigValue value) { values_.insert_or_assign(std::move(key), std::move(value)); }

LocalConfig default_local_config() {
    LocalConfig c;
    c.set(pc::CONFIG_SERVER, std::string(pc::DEFAULT_SERVER));
    c.set(pc::CONFIG_DEVELOPMENT, std::string(pc::DEFAULT_DEVELOPMENT));
    c.set(pc::CONFIG_SSL, std::string(pc::DEFAULT_SSL));
    c.set(pc::CONFIG_PROXY_HOST, std::monostate{});
    c.set(pc::CONFIG_PROXY_PORT, std::monostate{});
    c.set(pc::CONFIG_FILE_DELETE_MAX_TIMEOUT, pc::FILE_DELETE_MAX_TIMEOUT);
    c.set(pc::CONFIG_RETRY_CONNECTION_INTERVAL, pc::RETRY_CONNECTION_INTERVAL);
    return c;
}

bool is_config_int_key(std::string_view key) {
    for (const char* k : pc::CONFIG_INT_KEYS) {
        if (key == k) return true;
    }
    return false;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal whole number with an optional sign, nothing else.
std::optional<long long> parse_whole(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    unsigned long long magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (!negative && magnitude > max) return std::nullopt;
    if (negative && magnitude > max + 1) return std::nullopt;
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

// Lines ended by LF, CRLF or CR.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

LocalConfig parse_local_config(std::string_view text, std::string_view source) {
    LocalConfig config = default_local_config();
    const auto lines = split_lines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string_view line = trim(lines[n]);
        if (line.empty()) continue;
        const std::string number = std::to_string(n + 1);
        const auto eq = line.find(pc::CONFIG_SEPARATOR);
        if (eq == std::string_view::npos || line.find(pc::CONFIG_SEPARATOR, eq + 1) != std::string_view::npos) {
            throw ConfigError(log::pct(pc::MSG_CONFIG_BAD_LINE, {std::string(source), number, std::string(line)}));
        }
        std::string key(trim(line.substr(0, eq)));
        std::string value(trim(line.substr(eq + 1)));
        if (is_config_int_key(key)) {
            auto whole = parse_whole(value);
            if (!whole) {
                throw ConfigError(log::pct(pc::MSG_CONFIG_BAD_INTEGER, {std::string(source), number, key, value}));
            }
            config.set(std::move(key), *whole);
        } else {
            config.set(std::move(key), std::move(value));
        }
    }
    return config;
}

LocalConfig read_local_config(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return default_local_config();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) throw ConfigError(log::pct(pc::MSG_CONFIG_UNREADABLE, {util::utf8_text(file)}));
    return parse_local_config(content.str(), util::utf8_text(file));
}

}  // namespace tilvo::util
