// safe_format: a message and its arguments in, a text out, never an exception.
//
// The input is split at NUL bytes: the first piece is the message, every other piece one
// argument, named when it holds a 0x01 byte (name before it, value after it), positional
// otherwise. Beyond "no crash": a message without braces comes back as it is.
//
// Messages with a width or precision of a million or more are not tried: fmt pads to what is
// asked (hundreds of megabytes, seconds under the sanitizers), and only the service's own
// constant messages are formatted with arguments (outside text reaches a message through
// log::pct, without arguments).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "log/log.h"

namespace {

// A run of six or more digits that is not an argument number (those follow a '{').
bool has_huge_width(std::string_view msg) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < msg.size(); ++i) {
        if (msg[i] < '0' || msg[i] > '9') {
            run = 0;
        } else if (++run == 6 && (i < 6 || msg[i - 6] != '{')) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tilvo::fuzz::as_text(data, size);
    std::string_view msg = input;
    tilvo::log::FormatArgs args;
    auto nul = input.find('\0');
    if (nul != std::string_view::npos) {
        msg = input.substr(0, nul);
        std::string_view rest = input.substr(nul + 1);
        while (true) {
            nul = rest.find('\0');
            const std::string_view piece = rest.substr(0, nul);
            const auto mark = piece.find('\x01');
            if (mark == std::string_view::npos) {
                args.positional.emplace_back(piece);
            } else {
                args.named.push_back({std::string(piece.substr(0, mark)), std::string(piece.substr(mark + 1))});
            }
            if (nul == std::string_view::npos) break;
            rest = rest.substr(nul + 1);
        }
    }

    if (has_huge_width(msg)) return 0;
    const std::string out = tilvo::log::safe_format(msg, args);
    if (msg.find_first_of("{}") == std::string_view::npos) FUZZ_CHECK(out == msg);
    return 0;
}
