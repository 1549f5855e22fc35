#pragma once
// The local configuration map: defaults, overridden by "config.txt" of the configuration folder,
// read once per process.
//
// "config.txt" holds one "key = value" pair per non-blank line; blanks around the line, the key
// and the value are trimmed; a later line for a key replaces the earlier one. There is no
// comment syntax and no quoting. "file_delete_max_timeout" and "retry_connection_interval" hold
// whole numbers, every other key text.
#include "log/log.h"
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "util/memo.h"

namespace tilvo::util {

// A value: absent, text or a whole number.
using ConfigValue = std::variant<std::monostate, std::string, long long>;

// A malformed "config.txt": the message names the file, the line number and the line.
class ConfigError : public std::runtime_error, public log::Traced {
public:
    using std::runtime_error::runtime_error;
};

class LocalConfig {
public:
    // The value of `key`; an absent value (or a key not in the map) gives std::monostate.
    ConfigValue get(std::string_view key) const;
    // The text value of `key`; absent when the value is absent or a number.
    std::optional<std::string> text(std::string_view key) const;
    // The number value of `key`; absent when the value is absent or a text.
    std::optional<long long> integer(std::string_view key) const;
    // Whether `key` has a value other than absent.
    bool has(std::string_view key) const;

    void set(std::string key, ConfigValue value);
    const std::map<std::string, ConfigValue, std::less<>>& values() const { return values_; }

    bool operator==(const LocalConfig&) const = default;

private:
    std::map<std::string, ConfigValue, std::less<>> values_;
};

// The defaults: "server" DEFAULT_SERVER, "development" "false", "ssl" "true", "proxy_host" and
// "proxy_port" absent, "file_delete_max_timeout" 12960000, "retry_connection_interval" 1800.
LocalConfig default_local_config();

// Whether a key holds a whole number.
bool is_config_int_key(std::string_view key);

// The defaults overridden by the lines of `text` (LF, CRLF or CR end a line); `source` names
// the file in error messages. Throws ConfigError on a malformed line.
LocalConfig parse_local_config(std::string_view text, std::string_view source);

// The defaults overridden by `file` when it is an existing regular file. Throws ConfigError.
LocalConfig read_local_config(const std::filesystem::path& file);

// The process's map, read from configuration folder / "config.txt" on the first successful
// call (thread-safe); a failed read remembers nothing and throws again at the next call.
const LocalConfig& get_local_config();

// Tests only: forgets the process's map so that the next call reads the file again.
void reset_local_config_for_tests();

}  // namespace tilvo::util
