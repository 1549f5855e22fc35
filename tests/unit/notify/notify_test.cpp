#include "notify/notify.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "const/client_const.h"
#include "const/notify_const.h"
#include "support/log_capture.h"

using namespace tilvo;
namespace nc = tilvo::notify_const;

namespace {

struct Shown {
    std::string title;
    std::string message;
    bool operator==(const Shown&) const = default;
};

struct RecordingTray : notify::PopupTarget {
    std::vector<Shown> shown;
    void show_popup(const std::string& title, const std::string& message) override {
        shown.push_back({title, message});
    }
};

struct ThrowingTray : notify::PopupTarget {
    void show_popup(const std::string&, const std::string&) override { throw std::runtime_error("tray down"); }
};

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override { notify::queue().clear(); }
    void TearDown() override { notify::queue().clear(); }
    test_support::LogCapture logs;
    RecordingTray tray;
    // A zero wait keeps a run on an empty queue from waiting.
    notify::Notify notifier{tray, 0};
};

}  // namespace

TEST_F(NotifyTest, CatalogueEntriesAreFormattedWithTheirValues) {
    struct Case {
        int status;
        std::optional<std::string> store;
        std::optional<std::string> subtitle;
        notify::NamedValues extra;
        Shown want;
    };
    const Case cases[] = {
        {nc::STATUS_DOWNLOADING, std::nullopt, std::nullopt, {}, {"Downloading from Pelnor", "File is being downloaded."}},
        {nc::STATUS_DOWNLOADED, "Acme", std::nullopt, {}, {"Opening from Acme", "a.docx has downloaded successfully."}},
        {nc::STATUS_UPLOADING, "", std::nullopt, {}, {"Saving to Pelnor", "a.docx is being saved to Pelnor."}},
        {nc::STATUS_UPLOADED, std::nullopt, std::nullopt, {},
         {"Saved to Pelnor", "a.docx has been saved successfully to Pelnor."}},
        {nc::STATUS_UPLOAD_FAILED, std::nullopt, std::nullopt, {}, {"Saving Failed", "Failed to save file a.docx to Pelnor."}},
        {nc::STATUS_DOWNLOAD_FAILED, std::nullopt, std::nullopt, {},
         {"Opening Failed", "Failed to open file a.docx from Pelnor."}},
        {nc::STATUS_GIVE_UP_PROCESSING, std::nullopt, std::nullopt, {},
         {"None", "Operation failed on file a.docx at Pelnor."}},
        {nc::STATUS_MOVING_TO_DESKTOP, std::nullopt, "Tilvo could not save a.docx", {{"cfs_url", "acme.example.test"}},
         {"Tilvo could not save a.docx",
          "It has been moved to your Desktop. Please review and upload via acme.example.test if needed."}},
        {nc::STATUS_UPLOAD_FAILED_OFFLINE, "Acme", std::nullopt, {},
         {"No internet connection",
          "a.docx could not be saved to Pelnor. Your changes will be uploaded when you are back online."}},
    };
    for (const auto& c : cases) {
        notify::send_message(c.status, "a.docx", c.store, c.subtitle, c.extra);
        notifier.run();
    }
    ASSERT_EQ(tray.shown.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(tray.shown[i], cases[i].want) << "status " << cases[i].status;
    EXPECT_EQ(nc::MSG_DICT.size(), 10u);
}

TEST_F(NotifyTest, UnknownStatusIsLoggedAndNothingQueued) {
    notify::send_message(11, "it's.docx");
    EXPECT_EQ(notify::queue().size(), 0u);
    EXPECT_TRUE(logs.has("Invalid status code: 11, 'it\\'s.docx'"));
    notifier.run();
    EXPECT_TRUE(tray.shown.empty());
}

TEST_F(NotifyTest, QueuedNoticesAreShownInOrderOneARun) {
    notify::send_message(nc::STATUS_UPLOADING, "one.docx");
    notify::send_message(nc::STATUS_UPLOADED, "two.docx");
    notify::send_message(nc::STATUS_UPLOAD_FAILED, "three.docx");
    ASSERT_EQ(notify::queue().size(), 3u);

    notifier.run();
    ASSERT_EQ(tray.shown.size(), 1u);
    EXPECT_EQ(tray.shown[0].message, "one.docx is being saved to Pelnor.");
    notifier.run();
    ASSERT_EQ(tray.shown.size(), 2u);
    EXPECT_EQ(tray.shown[1].message, "two.docx has been saved successfully to Pelnor.");
    notifier.run();
    ASSERT_EQ(tray.shown.size(), 3u);
    EXPECT_EQ(tray.shown[2].message, "Failed to save file three.docx to Pelnor.");
    notifier.run();  // empty queue: nothing more
    EXPECT_EQ(tray.shown.size(), 3u);
    EXPECT_EQ(logs.index_of_prefix("cmd: 1, data: {'message': 'one.docx"), 0);
}

TEST_F(NotifyTest, MessageCommandDefaultsAndMissingMessage) {
    notify::put(nc::CMD_MESSAGE, notify::Data{{"message", "hello"}});
    notify::put(nc::CMD_MESSAGE, notify::Data{{"title", "no body"}});
    notify::put(nc::CMD_MESSAGE);
    notifier.run();
    notifier.run();
    notifier.run();
    ASSERT_EQ(tray.shown.size(), 1u);
    EXPECT_EQ(tray.shown[0], (Shown{client_const::APP_NAME, "hello"}));
    EXPECT_EQ(logs.index_of("cmd: 1, data: {'message': 'hello'}"), 0);
    EXPECT_TRUE(logs.has("cmd: 1, data: {'title': 'no body'}"));
    EXPECT_TRUE(logs.has("cmd: 1, data: {}"));
    EXPECT_NE(logs.index_of("Message not specified for command: 1"), -1);
}

TEST_F(NotifyTest, AppStartedFillsTheProductNameAndIsReportedShownAfterTheTrayHadIt) {
    std::vector<std::size_t> shown_when_told;
    notifier.set_on_app_started_shown([&] { shown_when_told.push_back(tray.shown.size()); });
    notify::put(nc::CMD_MESSAGE, notify::Data{{"message", "other"}});
    notifier.run();
    EXPECT_TRUE(shown_when_told.empty()) << "another notice is not the start notice";
    const auto& entry = nc::MSG_DICT.at(nc::MSG_APP_STARTED);
    notify::put(nc::CMD_APP_STARTED, notify::Data{{"title", entry.title}, {"message", entry.message}});
    notifier.run();
    ASSERT_EQ(tray.shown.size(), 2u);
    EXPECT_EQ(tray.shown[1], (Shown{"Pelnor Tilvo started", "Pelnor Tilvo has started successfully."}));
    EXPECT_EQ(shown_when_told, std::vector<std::size_t>{2});
}

TEST_F(NotifyTest, QuitIsQueuedWithoutDataAndIgnored_InvalidCommandIsDropped) {
    notify::put(nc::CMD_QUIT, notify::Data{{"message", "ignored"}});
    notify::put(42, notify::Data{{"message", "x"}});
    EXPECT_EQ(notify::queue().size(), 1u);
    EXPECT_TRUE(logs.has("Invalid command: 42"));
    notifier.run();
    EXPECT_TRUE(tray.shown.empty());
    EXPECT_TRUE(logs.has("cmd: 2, data: None"));
    EXPECT_EQ(notify::queue().size(), 0u);
}

TEST_F(NotifyTest, TrayFailureReachesTheCaller) {
    ThrowingTray broken;
    notify::Notify failing(broken, 0);
    notify::send_message(nc::STATUS_UPLOADED, "a.docx");
    EXPECT_THROW(failing.run(), std::runtime_error);
}

TEST_F(NotifyTest, NoticeFromAnotherThreadWakesAWaitingRun) {
    notify::Notify waiting(tray, 30);  // would wait up to 30 s; the producer ends the wait
    std::thread producer([] { notify::send_message(nc::STATUS_UPLOADED, "late.docx"); });
    waiting.run();
    producer.join();
    ASSERT_EQ(tray.shown.size(), 1u);
    EXPECT_EQ(tray.shown[0].title, "Saved to Pelnor");
}

TEST(FillTemplate, PlaceholdersAndLiterals) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> values = {
        {"a", "1"}, {"b", std::nullopt}, {"pct", "%(a)s"}};
    EXPECT_EQ(notify::fill_template("%(a)s-%(b)s-%(missing)s-%(a)x-%(pct)s %", values), "1-None-%(missing)s-%(a)x-%(a)s %");
}
