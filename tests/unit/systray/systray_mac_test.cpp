// The portable part of the macOS tray, against a recording notification centre.
#include "systray/systray_mac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "const/notify_const.h"
#include "notify/notify.h"
#include "support/log_capture.h"
#include "support/scoped_clock.h"

using namespace tilvo;
using systray::mac::NotificationCentre;
using systray::mac::Sender;
using systray::mac::Systray;

namespace {

struct Delivery {
    std::string title, subtitle, text;
    bool operator==(const Delivery&) const = default;
};

// Records what the Foundation calls would have been given.
struct RecordingCentre {
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    bool has_class = true;
    bool fail = false;
    int made = 0;

    std::vector<Delivery> got() {
        std::lock_guard<std::mutex> guard(mutex);
        return deliveries;
    }
};

class CentreOf final : public NotificationCentre {
public:
    explicit CentreOf(RecordingCentre& r) : r_(r) {}
    bool has_notification_class() override { return r_.has_class; }
    void deliver(const std::string& title, const std::string& subtitle, const std::string& text) override {
        if (r_.fail) throw std::runtime_error("scheduleNotification: refused");
        std::lock_guard<std::mutex> guard(r_.mutex);
        r_.deliveries.push_back({title, subtitle, text});
    }

private:
    RecordingCentre& r_;
};

systray::mac::CentreFactory factory(RecordingCentre& r) {
    return [&r] {
        ++r.made;
        return std::make_unique<CentreOf>(r);
    };
}

// Waits (in real time, at most 20 s) until `done` holds: for another thread to get somewhere.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 4000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

constexpr const char* SKIPPED = "Systray not initialized, skipping notification";

class MacTray : public ::testing::Test {
protected:
    void SetUp() override { notify::queue().clear(); }
    void TearDown() override { notify::queue().clear(); }

    test_support::LogCapture logs_;
    test_support::ScopedClock clock_{1000.0};
    RecordingCentre centre_;
};

}  // namespace

TEST_F(MacTray, ANoticeQueuedBeforeStartIsShownOnceStartHasRun) {
    Systray tray(factory(centre_));
    notify::Notify notifier(tray, 0);
    notify::send_message(notify_const::STATUS_UPLOADED, "Plan.xlsx");

    std::thread run([&] { notifier.run(); });
    ASSERT_TRUE(eventually([&] { return tray.waiting() == 1; }));
    EXPECT_TRUE(centre_.got().empty());
    EXPECT_EQ(centre_.made, 0);
    tray.start();
    run.join();

    EXPECT_EQ(centre_.made, 1);
    EXPECT_EQ(centre_.got(), (std::vector<Delivery>{
                                 {"Pelnor Tilvo", "Saved to Pelnor", "Plan.xlsx has been saved successfully to Pelnor."}}));
    EXPECT_FALSE(logs_.has(SKIPPED));
    EXPECT_EQ(tray.waiting(), 0);
}

TEST_F(MacTray, WithoutStartEachNoticeWaitsFiveSecondsOnTheClockAndIsSkipped) {
    Systray tray(factory(centre_));
    for (int notice = 0; notice < 2; ++notice) {
        const double begin = clock_->now();
        std::thread shown([&] { tray.show_popup("Saving Failed", "Failed to save file a.docx to Pelnor."); });
        ASSERT_TRUE(eventually([&] { return tray.waiting() == 1; }));
        clock_->set(begin + 4.999);
        // Once the waiter has looked at the clock at 4.999 s it must still be waiting.
        ASSERT_TRUE(eventually([&] { return tray.waiter_seen() >= begin + 4.999; }));
        EXPECT_EQ(tray.waiting(), 1) << notice;
        EXPECT_EQ(logs_.messages().size(), static_cast<std::size_t>(notice)) << notice;
        clock_->set(begin + 5.0);
        shown.join();
        EXPECT_EQ(tray.waiting(), 0);
        EXPECT_EQ(logs_.records().size(), static_cast<std::size_t>(notice + 1));
        EXPECT_EQ(logs_.records().back().message, SKIPPED);
        EXPECT_EQ(logs_.records().back().level, log::Level::warning);
        EXPECT_EQ(logs_.records().back().tag, "SYSTRAY ");
    }
    EXPECT_TRUE(centre_.got().empty());
    EXPECT_EQ(centre_.made, 0);
}

TEST_F(MacTray, TheWaitIsSettable) {
    Systray tray(factory(centre_), 0.0);
    tray.show_popup("Saving Failed", "x");
    EXPECT_TRUE(logs_.has(SKIPPED));
    tray.start();
    logs_.clear();
    tray.show_popup("Saving Failed", "x");
    EXPECT_FALSE(logs_.has(SKIPPED));
    EXPECT_EQ(centre_.got().size(), 1u);
}

TEST_F(MacTray, AfterStartTheSenderGetsTheProductNameTheCatalogueTitleAndTheMessage) {
    Systray tray(factory(centre_));
    tray.start();
    notify::Notify notifier(tray, 0);
    notify::send_message(notify_const::STATUS_UPLOAD_FAILED, "Q3 {draft}.docx", "Acme Files");
    notify::send_message(notify_const::STATUS_MOVING_TO_DESKTOP, "a.docx", std::nullopt, "Tilvo could not save a.docx",
                         {{"cfs_url", "https://acme.example"}});
    notifier.run();
    notifier.run();
    EXPECT_EQ(centre_.got(),
              (std::vector<Delivery>{
                  {"Pelnor Tilvo", "Saving Failed", "Failed to save file Q3 {draft}.docx to Acme Files."},
                  {"Pelnor Tilvo", "Tilvo could not save a.docx",
                   "It has been moved to your Desktop. Please review and upload via https://acme.example if needed."}}));
    // Each notice is logged by the sender with its three texts, braces and all.
    EXPECT_TRUE(logs_.has("notify(Pelnor Tilvo, Saving Failed, Failed to save file Q3 {draft}.docx to Acme Files.)"));
    EXPECT_EQ(clock_->now(), 1000.0);  // nothing waited
}

TEST_F(MacTray, SenderWarnsWithoutTheClassAndLogsAFailureWithoutThrowing) {
    struct Case {
        bool has_class, fail;
        const char* message;
        log::Level level;
        bool with_exception;
    };
    const Case cases[] = {
        {false, false, "No NSUserNotification class", log::Level::warning, false},
        {true, true, "Error occured while sending mac notification", log::Level::error, true},
    };
    for (const Case& c : cases) {
        logs_.clear();
        RecordingCentre centre;
        centre.has_class = c.has_class;
        centre.fail = c.fail;
        Sender sender(std::make_unique<CentreOf>(centre));
        EXPECT_NO_THROW(sender.notify("Pelnor Tilvo", "Saved to Pelnor", "a.docx"));
        EXPECT_TRUE(centre.got().empty());
        const auto records = logs_.records();
        ASSERT_EQ(records.size(), 2u) << c.message;
        EXPECT_EQ(records[0].message, "notify(Pelnor Tilvo, Saved to Pelnor, a.docx)");
        EXPECT_EQ(records[0].level, log::Level::info);
        EXPECT_EQ(records[1].message, c.message);
        EXPECT_EQ(records[1].level, c.level);
        EXPECT_EQ(records[1].tag, "SYSTRAY ");
        EXPECT_EQ(records[1].exception.find("scheduleNotification: refused") != std::string::npos, c.with_exception);
    }
}
