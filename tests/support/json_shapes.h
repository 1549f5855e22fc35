#pragma once
// Outside JSON bodies of a given size in the shapes that cost a parser most: an object with the
// most members accepted, the deepest nesting accepted, one long string, many small numbers, and
// strings made of escapes. Shared by the parser's unit test and its benchmark.
#include <array>
#include <cstddef>
#include <string>

#include "const/util_const.h"

namespace tilvo::test_support {

enum class JsonShape { many_members, deepest, long_string, small_numbers, escapes };
inline constexpr std::array<JsonShape, 5> ALL_JSON_SHAPES = {JsonShape::many_members, JsonShape::deepest,
                                                             JsonShape::long_string, JsonShape::small_numbers,
                                                             JsonShape::escapes};

inline const char* json_shape_name(JsonShape s) {
    switch (s) {
        case JsonShape::many_members: return "many_members";
        case JsonShape::deepest: return "deepest";
        case JsonShape::long_string: return "long_string";
        case JsonShape::small_numbers: return "small_numbers";
        case JsonShape::escapes: return "escapes";
    }
    return "?";
}

// About `bytes` long (never more), valid, and accepted by util::json_parse.
inline std::string json_shape(JsonShape shape, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    switch (shape) {
        case JsonShape::many_members: {
            // The keys share a long prefix, the costliest case for a search by key.
            const int n = util_const::MAX_JSON_MEMBERS;
            const std::size_t each = bytes / static_cast<std::size_t>(n);
            const std::size_t key_len = each > 24 ? (each - 16) / 2 : 4;
            out += '{';
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                std::string key(key_len, 'k');
                std::string id = std::to_string(i);
                key.replace(key.size() - id.size(), id.size(), id);
                out += '"' + key + "\":\"" + std::string(key_len, 'v') + '"';
            }
            out += '}';
            break;
        }
        case JsonShape::deepest: {
            // Every level holds numbers, the innermost at the deepest level accepted.
            const int levels = util_const::MAX_JSON_DEPTH;
            const std::size_t per_level = bytes / static_cast<std::size_t>(levels) / 2;
            for (int i = 0; i < levels; ++i) {
                out += '[';
                while (out.size() < per_level * static_cast<std::size_t>(2 * i + 1)) out += "12345,";
            }
            out += '0';
            for (int i = 0; i < levels; ++i) out += ']';
            break;
        }
        case JsonShape::long_string:
            out = "{\"s\": \"" + std::string(bytes > 16 ? bytes - 16 : 0, 'a') + "\"}";
            break;
        case JsonShape::small_numbers:
            out = "{\"tokens\": [0";
            while (out.size() + 4 < bytes) out += ",7";
            out += "]}";
            break;
        case JsonShape::escapes:
            out = "{\"s\": \"";
            while (out.size() + 40 < bytes) out += "\\u00e9\\n\\\"\\\\\\t\\ud83d\\ude00";
            out += "\"}";
            break;
    }
    return out;
}

}  // namespace tilvo::test_support
