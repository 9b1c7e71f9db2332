// The real program on a desktop whose services hang: a notification service and a
// status-bar watcher that hold their answers back. The main loop keeps answering.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace velmo::e2e {
namespace {

TEST(SlowDesktopE2E, AHangingNotificationServiceDoesNotHoldTheWindowBack) {
  DesktopSession session(true, StandInDelays{.notify = 20s});
  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  ASSERT_TRUE(eventually([&] { return !session.services().status_items().empty(); }, kStateLimit));

  // Closing posts the background notice, whose answer the service holds back.
  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_TRUE(eventually([&] { return !session.screen().window_shown(main_window_title); }, kStateLimit));
  ASSERT_TRUE(eventually([&] { return !session.services().notices().empty(); }, kStateLimit));

  // A second launch is served by the main loop while that answer is still out.
  const auto asked = std::chrono::steady_clock::now();
  auto second = session.launch({}, "second.log");
  EXPECT_EQ(second->wait_for_exit(kStateLimit), 0);
  EXPECT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 14s) << "the window waited for the notice's answer";
  EXPECT_TRUE(app->running());
}

TEST(SlowDesktopE2E, AWatcherThatNeverAnswersLeavesNoIconAndAHiddenStartShows) {
  DesktopSession session(true, StandInDelays{.watcher = 20s});
  auto app = session.launch({"--background"}, "app.log");
  // The probe gives up after its limit: no icon after all, so the window shows.
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  const std::string journal = read_text(session.data_folder() / "dudadu-diagnostics.jsonl");
  EXPECT_NE(journal.find(R"("event":"TRAY","outcome":"FAILED")"), std::string::npos) << journal;
  // Without the icon, closing the window ends the program.
  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_EQ(app->wait_for_exit(kStateLimit), 0) << read_text(session.root() / "app.log");
}

}  // namespace
}  // namespace velmo::e2e
