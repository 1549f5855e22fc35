#pragma once
// The operating system class of this build (LinuxOs, or WindowsOs in a Windows build), for
// suites that replace one of its calls, and that system with documents opened by nothing (no
// desktop in the unit tests). Needs tilvo_platform.
#include <filesystem>

#include "util/platform.h"
#ifdef _WIN32
#include "platform/windows/os_windows.h"
#endif

namespace tilvo::test_support {

#ifdef _WIN32
using SystemOs = util::WindowsOs;
#else
using SystemOs = util::LinuxOs;
#endif

struct NoOpenerOs : SystemOs {
    void open_document(const std::filesystem::path&) override {}
};

}  // namespace tilvo::test_support
