#pragma once
// Random version-4 UUIDs (RFC 4122) from the cryptographic random source.
#include <array>
#include <cstdint>
#include <string>

namespace tilvo::util {

// The canonical lower-case text of a UUID made from these 16 bytes, with the version (4) and
// variant (10xx) bits set: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

// A new random version-4 UUID. Throws std::runtime_error when the random source fails.
std::string random_uuid();

}  // namespace tilvo::util
