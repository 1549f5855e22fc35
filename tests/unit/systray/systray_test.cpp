#include "systray/systray.h"

#include <gtest/gtest.h>

#include "const/notify_const.h"
#include "support/log_capture.h"

using namespace tilvo;

namespace {
struct CountingTray : systray::Tray {
    int starts = 0;
    int stops = 0;
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void show_popup(const std::string&, const std::string&) override {}
};
}  // namespace

TEST(SystrayPlugin, StartsTheTrayAtPriority80AndStopDoesNothing) {
    auto tray = std::make_shared<CountingTray>();
    systray::SystrayPlugin plugin(tray);
    EXPECT_EQ(plugin.priority(), 80);
    EXPECT_STREQ(plugin.name(), "systray");
    plugin.start();
    plugin.stop();
    EXPECT_EQ(tray->starts, 1);
    EXPECT_EQ(tray->stops, 0);
}

TEST(Systray, WithoutATrayTheQueueIsStillDrainedAndLogged) {
    test_support::LogCapture logs;
    notify::queue().clear();
    // The tray of systems without one (Linux has the desktop tray, tested on its own bus).
    auto tray = std::make_shared<systray::Systray>();
    systray::SystrayPlugin plugin(tray);
    plugin.start();
    notify::Notify notifier(*tray, 0);
    notify::send_message(notify_const::STATUS_UPLOADED, "a.docx");
    notifier.run();
    EXPECT_EQ(notify::queue().size(), 0u);
    EXPECT_EQ(logs.index_of_prefix("cmd: 1, data: {'message': 'a.docx has been saved"), 0);
    tray->stop();
}

TEST(QuitConfirmation, ListsOpenFilesOrAsksPlainly) {
    const auto none = systray::quit_confirmation({});
    EXPECT_EQ(none.title, "Pelnor Tilvo Alert");
    EXPECT_EQ(none.message, "Do you really want to Quit?");
    const auto two = systray::quit_confirmation({"a.docx", "100%s.xlsx"});
    EXPECT_EQ(two.title, "Pelnor Tilvo Alert");
    EXPECT_EQ(two.message,
              "Following files are currently open and will not be saved to Pelnor. \n\na.docx\n100%s.xlsx\n\n Do you "
              "really want to Quit?");
}
