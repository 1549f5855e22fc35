// The desktop tray against a real session bus: the suite runs itself again under
// dbus-run-session, so every run has a private bus of its own, and the notification service
// is the small one below, on its own connection and thread.
#include "systray/systray_linux.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "const/notify_const.h"
#include "notify/notify.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "fakes/notification_server.h"

using namespace tilvo;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::NotificationServer;

namespace {

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class DesktopTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
        notify::queue().clear();
    }
    void TearDown() override { notify::queue().clear(); }
    LogCapture logs;
};

}  // namespace

TEST_F(DesktopTrayTest, AQueuedNoticeArrivesAsOneNotifyCall) {
    NotificationServer server;
    systray::DesktopTray tray("pelnor-tilvo");
    tray.start();
    EXPECT_EQ(logs.index_of_prefix("No "), -1) << "the service is there: nothing to say at start";

    notify::Notify notifier(tray, 0);
    notify::send_message(notify_const::STATUS_UPLOADED, "Q&A <draft>.docx");
    notifier.run();

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Pelnor Tilvo");
    EXPECT_EQ(calls[0].summary, "Saved to Pelnor");
    EXPECT_EQ(calls[0].body, "Q&A <draft>.docx has been saved successfully to Pelnor.");
    EXPECT_EQ(calls[0].icon, "pelnor-tilvo");
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_EQ(calls[0].expire_timeout, -1);
    EXPECT_TRUE(logs.records().size() == 1u) << "only the notifier's own line";
}

TEST_F(DesktopTrayTest, AServiceThatReadsMarkupGetsTheBodyEscapedAndTheSummaryAsIs) {
    NotificationServer server(/*body_markup=*/true);
    systray::DesktopTray tray("pelnor-tilvo");
    tray.show_popup("R&D <notes>", "Q&A <draft>.docx");
    tray.show_popup("plain", "a > b");
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].summary, "R&D <notes>");
    EXPECT_EQ(calls[0].body, "Q&amp;A &lt;draft&gt;.docx");
    EXPECT_EQ(calls[1].body, "a &gt; b");
}

TEST_F(DesktopTrayTest, WithoutANotificationServiceOneInfoLineAndTheNotifierGoesOn) {
    systray::DesktopTray tray("pelnor-tilvo");
    tray.start();
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"No notification service on the session bus: desktop notices are dropped"});

    notify::Notify notifier(tray, 0);
    notify::send_message(notify_const::STATUS_UPLOADED, "a.docx");
    notify::send_message(notify_const::STATUS_UPLOADED, "b.docx");
    EXPECT_LT(seconds_of([&] { notifier.run(); }), 1.0);
    EXPECT_LT(seconds_of([&] { notifier.run(); }), 1.0);
    EXPECT_EQ(notify::queue().size(), 0u);
    for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::error) << r.message;

    // The machine's own notification daemon was never started on the test's bus.
    const char* desktop = ::getenv("TILVO_TEST_MACHINE_DESKTOP");
    ASSERT_NE(desktop, nullptr);
    EXPECT_FALSE(std::filesystem::exists(std::string(desktop) + "/activated"));

    // A service that comes later gets the next notice.
    NotificationServer server;
    notify::send_message(notify_const::STATUS_UPLOADED, "c.docx");
    notifier.run();
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].body, "c.docx has been saved successfully to Pelnor.");
}

TEST_F(DesktopTrayTest, AServiceThatDoesNotAnswerFailsShowPopupWithinASecond) {
    NotificationServer server;
    systray::DesktopTray tray("pelnor-tilvo");
    notify::Notify notifier(tray, 0);
    tray.show_popup("warm", "up");  // the capabilities are known from here on
    server.hang = true;

    notify::send_message(notify_const::STATUS_UPLOADED, "a.docx");
    std::string what;
    const double hung = seconds_of([&] {
        try {
            notifier.run();
        } catch (const systray::PopupError& e) {
            what = e.what();
        }
    });
    EXPECT_EQ(what, "show_popup failed: org.freedesktop.Notifications Notify: no answer within the time limit");
    EXPECT_GE(hung, 0.9);
    EXPECT_LT(hung, 1.5);

    // The next notice is not held up by the one that got no answer.
    server.hang = false;
    notify::send_message(notify_const::STATUS_UPLOADED, "b.docx");
    EXPECT_LT(seconds_of([&] { notifier.run(); }), 1.0);
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].body, "b.docx has been saved successfully to Pelnor.");
}

TEST_F(DesktopTrayTest, WithoutASessionBusOneInfoLineAndNoticesAreDropped) {
    TempDir runtime;
    ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path().string()}};
    systray::DesktopTray tray("pelnor-tilvo");
    tray.start();
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::info);
    EXPECT_EQ(logs.index_of_prefix("No session bus ("), 0);
    EXPECT_NO_THROW(tray.show_popup("t", "m"));
}

TEST(DesktopIcon, TheInstalledIconAsAFileUriElseTheThemeName) {
    TempDir prefix;
    const auto exe = prefix.path() / "my prefix" / "bin" / "tilvo";
    EXPECT_EQ(systray::desktop_icon(exe), "pelnor-tilvo");
    const auto icon = prefix.path() / "my prefix" / "share/icons/hicolor/scalable/apps/pelnor-tilvo.svg";
    std::filesystem::create_directories(icon.parent_path());
    test_support::write_file(icon, "<svg/>");
    EXPECT_EQ(systray::desktop_icon(exe), "file://" + prefix.path().string() +
                                              "/my%20prefix/share/icons/hicolor/scalable/apps/pelnor-tilvo.svg");
    EXPECT_EQ(systray::desktop_icon(""), "pelnor-tilvo");
}

TEST(DesktopTray, IsTheTrayOfLinux) {
    EXPECT_NE(dynamic_cast<systray::DesktopTray*>(systray::make_systray().get()), nullptr);
}

// Runs the suite on a private session bus of the test's own configuration (no service
// folders): the first start runs dbus-run-session with the same arguments, which starts the bus
// and runs the suite again inside it. Around it the first start plays a machine whose desktop
// has a notification daemon installed: a D-Bus service file in the data folders that a
// default session bus would activate. It must never be started.
int main(int argc, char** argv) {
    constexpr const char* marker = "TILVO_TEST_PRIVATE_BUS";
    if (!::getenv(marker)) {
        char dir_template[] = "/tmp/tilvo-desktop-XXXXXX";
        const char* dir = ::mkdtemp(dir_template);
        if (!dir) {
            std::perror("mkdtemp");
            return 1;
        }
        const std::string desktop = dir;
        const std::string services = desktop + "/dbus-1/services";
        if (::system(("mkdir -p '" + services + "'").c_str()) != 0) return 1;
        if (FILE* f = std::fopen((services + "/org.freedesktop.Notifications.service").c_str(), "w")) {
            std::fprintf(f, "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/sh -c 'touch %s/activated'\n",
                         desktop.c_str());
            std::fclose(f);
        }
        ::setenv(marker, "1", 1);
        ::setenv("TILVO_TEST_MACHINE_DESKTOP", desktop.c_str(), 1);
        ::setenv("XDG_DATA_HOME", desktop.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (desktop + ":/usr/local/share:/usr/share").c_str(), 1);
        const std::string config = std::string("--config-file=") + TILVO_TEST_BUS_CONFIG;
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>(config.c_str()),
                                const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execvp(args[0], args.data());
            std::perror("dbus-run-session");
            ::_exit(127);
        }
        int status = 1;
        while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        (void)::system(("rm -rf '" + desktop + "'").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
