// The desktop tray against a real session bus: the suite runs itself again under
// dbus-run-session, so every run has a private bus of its own, and the notification service
// is the small one below, on its own connection and thread.
#include "systray/systray_linux.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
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

using namespace tilvo;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::int32_t expire_timeout = 0;
};

// Owns org.freedesktop.Notifications on the session bus while it lives, records every
// Notify call and answers it, or keeps it unanswered while `hang` is set.
class NotificationServer {
public:
    explicit NotificationServer(bool body_markup = false) : body_markup_(body_markup) {
        if (sd_bus_open_user(&bus_) < 0) throw std::runtime_error("no session bus for the test server");
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
            throw std::runtime_error("cannot serve org.freedesktop.Notifications");
        }
        loop_ = std::thread([this] {
            while (!stop_) {
                int r = sd_bus_process(bus_, nullptr);
                if (r < 0) break;
                if (r == 0) sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~NotificationServer() {
        stop_ = true;
        loop_.join();
        for (auto* m : unanswered_) sd_bus_message_unref(m);
        sd_bus_flush_close_unref(bus_);
    }

    std::atomic<bool> hang{false};

    std::vector<NotifyCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static int on_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServer*>(userdata);
        NotifyCall c;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        int r = sd_bus_message_read(m, "susss", &app, &c.replaces_id, &icon, &summary, &body);
        if (r >= 0) r = sd_bus_message_skip(m, "asa{sv}");
        if (r >= 0) r = sd_bus_message_read(m, "i", &c.expire_timeout);
        if (r < 0) return r;
        c.app_name = app;
        c.icon = icon;
        c.summary = summary;
        c.body = body;
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back(c);
        if (self->hang) {
            self->unanswered_.push_back(sd_bus_message_ref(m));
            return 1;
        }
        return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(self->calls_.size()));
    }
    static int on_capabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServer*>(userdata);
        if (self->body_markup_) return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
        return sd_bus_reply_method_return(m, "as", 1, "body");
    }

    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", on_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    const bool body_markup_;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    mutable std::mutex mutex_;
    std::vector<NotifyCall> calls_;
    std::vector<sd_bus_message*> unanswered_;
};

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

// Runs the suite on a private session bus: the first start execs dbus-run-session with the
// same arguments, which starts the bus and runs the suite again inside it.
int main(int argc, char** argv) {
    constexpr const char* marker = "TILVO_TEST_PRIVATE_BUS";
    if (!::getenv(marker)) {
        ::setenv(marker, "1", 1);
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::perror("dbus-run-session");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
