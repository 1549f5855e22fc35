#include "util/json.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "const/util_const.h"

namespace tilvo::util {

namespace {

void append_u_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when it is not valid.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {  // a stray byte: the replacement character, so the text stays valid UTF-16 and UTF-8
            append_u_escape(out, util_const::REPLACEMENT_CODE_POINT);
            ++i;
            continue;
        }
        i += len;
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20 || cp == 0x7F) {
            append_u_escape(out, cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800u + (v >> 10));
            append_u_escape(out, 0xDC00u + (v & 0x3FF));
        }
    }
    out += '"';
}

std::string too_deep_message() {
    return fmt::format(fmt::runtime(util_const::ERR_JSON_TOO_DEEP), util_const::MAX_JSON_DEPTH);
}

// `depth` counts the containers around v.
void write_value(std::string& out, const nlohmann::ordered_json& v, int depth) {
    if (v.is_structured() && depth >= util_const::MAX_JSON_DEPTH) throw JsonDepthError(too_deep_message());
    switch (v.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key);
                out += ": ";
                write_value(out, member, depth + 1);
            }
            out += '}';
            return;
        }
        case nlohmann::ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ", ";
                first = false;
                write_value(out, element, depth + 1);
            }
            out += ']';
            return;
        }
        case nlohmann::ordered_json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        default:  // numbers, booleans, null, discarded
            out += v.dump();
            return;
    }
}

}  // namespace

std::string json_dumps(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            out += util_const::REPLACEMENT_CHARACTER;
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    write_string(out, text);
    return out;
}

nlohmann::ordered_json json_parse(std::string_view text) {
    using Json = nlohmann::ordered_json;
    // The callback sees every container as it opens, with the number of containers around it,
    // and every key with the number of containers around its value (its object's depth + 1).
    std::array<int, util_const::MAX_JSON_DEPTH + 1> members{};  // of the open object at each depth
    const Json::parser_callback_t bound = [&members](int depth, Json::parse_event_t event, Json&) {
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
            if (depth >= util_const::MAX_JSON_DEPTH) throw JsonInputError(too_deep_message());
            members[static_cast<std::size_t>(depth)] = 0;
        } else if (event == Json::parse_event_t::key && depth >= 1 && depth <= util_const::MAX_JSON_DEPTH) {
            if (++members[static_cast<std::size_t>(depth - 1)] > util_const::MAX_JSON_MEMBERS) {
                throw JsonInputError(fmt::format(fmt::runtime(util_const::ERR_JSON_TOO_MANY_MEMBERS),
                                                 util_const::MAX_JSON_MEMBERS));
            }
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), bound);
    } catch (const nlohmann::json::exception& e) {  // parse_error, and out_of_range for 1e999999
        throw JsonInputError(e.what());
    }
}

}  // namespace tilvo::util
