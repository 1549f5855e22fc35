#pragma once
// Helpers shared by the fuzz targets.
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

}  // namespace tilvo::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::tilvo::fuzz::check_failed(#cond, __FILE__, __LINE__))
