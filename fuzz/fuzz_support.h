#pragma once
// Helpers shared by the fuzz targets.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace tilvo::fuzz {

// A property that every input must keep: a broken one is reported like a crash, with the input
// saved by libFuzzer.
[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

// The general log channel writes warnings to std::cerr; at hundreds of thousands of inputs a
// second that hides libFuzzer's own report. libFuzzer and the sanitizers write to the file
// descriptor, not through std::cerr.
inline void quiet_std_streams() {
    std::cerr.rdbuf(nullptr);
    std::clog.rdbuf(nullptr);
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A JSON body with white space around it; none before a byte-order mark, which the reader
// skips only at the very start.
inline std::string padded_body(std::string_view body) {
    const bool bom = body.substr(0, 3) == "\xEF\xBB\xBF";
    return (bom ? "" : " \r\n") + std::string(body) + "\t\n";
}

}  // namespace tilvo::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::tilvo::fuzz::check_failed(#cond, __FILE__, __LINE__))
