#pragma once
// The one JSON writer of the service, for every body that leaves the process, and the reader of
// JSON that comes from outside.
#include "log/log.h"
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tilvo::util {

// Text that json_parse refuses: not JSON, a number beyond the range of a double, containers
// nested deeper than util_const::MAX_JSON_DEPTH, or an object with more than
// util_const::MAX_JSON_MEMBERS members.
class JsonInputError : public std::runtime_error, public log::Traced {
public:
    using std::runtime_error::runtime_error;
};

// A value that json_dumps refuses to write: containers nested deeper than MAX_JSON_DEPTH.
class JsonDepthError : public std::length_error, public log::Traced {
public:
    using std::length_error::length_error;
};

// Compact JSON with ", " between members and elements and ": " after keys; members in
// insertion order; every character outside ASCII as a \uXXXX escape (a surrogate pair beyond
// the Basic Multilingual Plane); \" \\ \n \r \t \b \f, other control characters and DEL as
// \u00XX. A byte that is not part of valid UTF-8 is written as \ufffd (the replacement
// character, never a lone surrogate), so a text never makes the writer fail and every reader
// accepts the result. Numbers as nlohmann writes them; true, false, null.
// Throws JsonDepthError for containers nested deeper than MAX_JSON_DEPTH ("[]" is one level),
// so the recursion stays bounded whatever the value holds.
std::string json_dumps(const nlohmann::ordered_json& value);

// Whether the text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The quoted JSON form of one text, with the escapes above.
std::string json_quote(std::string_view text);

// Parses JSON text from outside the process, in time linear in the text's length. Throws
// JsonInputError for invalid text, for a number outside the range of a double, for containers
// nested deeper than MAX_JSON_DEPTH and for an object with more than MAX_JSON_MEMBERS members;
// both are checked while parsing, so the text is refused at its first level or member too many.
nlohmann::ordered_json json_parse(std::string_view text);

}  // namespace tilvo::util
