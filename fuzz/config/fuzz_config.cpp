// config.txt reading: bytes in, a configuration map or a ConfigError out.
//
// Beyond "no crash": every whole-number key holds a number, every value is trimmed, and the
// map written back as "key = value" lines reads back to the same map.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.h"
#include "util/config.h"

namespace {

using tilvo::util::ConfigValue;
using tilvo::util::LocalConfig;

bool trimmed(const std::string& s) {
    constexpr std::string_view space = " \t\n\r\v\f";
    return s.empty() || (space.find(s.front()) == std::string_view::npos && space.find(s.back()) == std::string_view::npos);
}

std::string write_back(const LocalConfig& config) {
    std::string out;
    for (const auto& [key, value] : config.values()) {
        if (std::holds_alternative<std::monostate>(value)) continue;
        out += key;
        out += " = ";
        if (const auto* s = std::get_if<std::string>(&value)) out += *s;
        if (const auto* n = std::get_if<long long>(&value)) out += std::to_string(*n);
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tilvo::fuzz::as_text(data, size);
    LocalConfig config;
    try {
        config = tilvo::util::parse_local_config(text, "config.txt");
    } catch (const tilvo::util::ConfigError&) {
        return 0;
    }
    for (const auto& [key, value] : config.values()) {
        FUZZ_CHECK(trimmed(key));
        FUZZ_CHECK(key.find('=') == std::string::npos);
        if (tilvo::util::is_config_int_key(key)) {
            FUZZ_CHECK(std::holds_alternative<long long>(value));
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            FUZZ_CHECK(trimmed(*s));
            FUZZ_CHECK(s->find_first_of("\r\n=") == std::string::npos);
        }
    }
    LocalConfig again;
    try {
        again = tilvo::util::parse_local_config(write_back(config), "config.txt");
    } catch (const tilvo::util::ConfigError&) {
        FUZZ_CHECK(!"a written-back map must read back");
    }
    FUZZ_CHECK(again == config);
    return 0;
}
