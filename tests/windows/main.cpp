// The Windows test executable. Besides the tests it has two roles that the tests start it in:
//   --tray-child <folder>   a tray as the service runs it (real notification area, real exit),
//                           logging into <folder> and recording each quit check there;
//   --record-open <path>    the "default application" of the test file type: writes the path
//                           it was given into <path>.opened.
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "systray/systray_windows.h"
#include "platform/windows/os_windows.h"

namespace {

int tray_child(const std::wstring& folder) {
    const std::filesystem::path dir(folder);
    tilvo::log::init(dir);
    tilvo::systray::WindowsSystray tray([dir] {
        std::ofstream(dir / "quit_check.txt", std::ios::app | std::ios::binary) << "quit check\n";
        return std::vector<std::string>{"open.docx"};
    });
    tray.start();
    return 3;  // the loop ended without the quit path's exit
}

int record_open(const std::wstring& path) {
    std::ofstream(std::filesystem::path(path + L".opened"), std::ios::binary) << tilvo::util::narrow(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int wargc = 0;
    LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
    if (wargv && wargc == 3 && std::wstring(wargv[1]) == L"--tray-child") return tray_child(wargv[2]);
    if (wargv && wargc == 3 && std::wstring(wargv[1]) == L"--record-open") return record_open(wargv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
