// safe_format: a message and its arguments in, a text out, never an exception.
//
// The input is split at NUL bytes: the first piece is the message, every other piece one
// argument, named when it holds a 0x01 byte (name before it, value after it), positional
// otherwise. Beyond "no crash": a message without braces comes back as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "log/log.h"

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

    const std::string out = tilvo::log::safe_format(msg, args);
    if (msg.find_first_of("{}") == std::string_view::npos) FUZZ_CHECK(out == msg);
    return 0;
}
