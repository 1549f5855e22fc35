#pragma once
// Stand-in for the one macOS sysctl call that os_mac.cpp uses; the test suite defines it.
#include <cstddef>

extern "C" {
// Copies the value of the named variable into `oldp` (at most *oldlenp bytes) and sets
// *oldlenp to its size; with a null `oldp` only the size. Returns 0, or -1 (errno set).
int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen);
}
