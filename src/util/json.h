#pragma once
// The one JSON writer of the service, for every body that leaves the process.
#include <string>

#include <nlohmann/json.hpp>

namespace tilvo::util {

// Compact JSON with ", " between members and elements and ": " after keys; members in
// insertion order; every character outside ASCII as a \uXXXX escape (a surrogate pair beyond
// the Basic Multilingual Plane); \" \\ \n \r \t \b \f, other control characters and DEL as
// \u00XX. A byte that is not part of valid UTF-8 is written as the escape \udcXX of its value,
// so a text never makes the writer fail. Numbers as nlohmann writes them; true, false, null.
std::string json_dumps(const nlohmann::ordered_json& value);

// The quoted JSON form of one text, with the escapes above.
std::string json_quote(std::string_view text);

}  // namespace tilvo::util
