// The main window: showing it, its close request with and without the status-bar icon,
// the background notice, a second launch and the hidden start.
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "core/diagnostics.h"
#include "core/main_window.h"
#include "core/startup.h"
#include "engine/capture_policy.h"
#include "engine/remote_runtime_state.h"
#include "health/health_state.h"
#include "platform/fake/single_instance.h"
#include "core/shell_fixture.h"

namespace velmo::core {
namespace {

using namespace std::chrono_literals;

// Drives the main window through the fake host and reads the result from the window's flags, the
// quit code, the notifier and the health centre. A close request has two outcomes: with the
// status-bar icon known to be available the window hides and a notice may be posted, otherwise it
// closes and the program ends. Notices are followed in two places, what the notifier showed and
// what the health centre lists, because a preference can separate the two. Time moves only through
// the fixture's clock, and main-thread work only when a test drains it.
class MainWindowTest : public shell_test::ShellFixture {
 protected:
  void SetUp() override { open_configured_windows(); }
  // Titles in the order they were shown, so a test can compare the whole list and catch an extra
  // notice too.
  std::vector<std::string> notice_titles() {
    std::vector<std::string> titles;
    for (const auto& shown : notifier->shown()) titles.push_back(shown.title);
    return titles;
  }
  // Counts what the health centre holds, whether or not the notifier showed it.
  std::size_t listed_notices() { return health::health_state(app).center.lock()->entries.size(); }
};

constexpr std::string_view background_title = "Mon Velmo continue de fonctionner en arrière-plan.";

TEST_F(MainWindowTest, ShowBringsAHiddenMinimisedWindowToTheFront) {
  ASSERT_TRUE(host->show("main"));
  ASSERT_TRUE(host->hide("main"));
  // The fake has no minimise call of its own; a window made minimised comes back too.
  const_cast<platform::FakeWebViewHost::FakeWindow*>(host->window("main"))->minimized = true;
  // One call has to undo both states, hidden and minimised, and give the focus. The window must
  // not be left always on top afterwards.
  ASSERT_TRUE(show_main_window(app));
  EXPECT_TRUE(main_window().visible);
  EXPECT_FALSE(main_window().minimized);
  EXPECT_TRUE(main_window().focused);
  EXPECT_FALSE(main_window().always_on_top);
}

TEST_F(MainWindowTest, ShowFailsWithoutTheWindowOrWhenShowingIsRefused) {
  // Two different causes, a refused show and a missing window, give the same message. The refusal
  // is reset in between so that the second failure comes from the destroyed window alone.
  host->fail_show = "refused";
  EXPECT_EQ(show_main_window(app).error(), "Fenêtre indisponible.");
  host->fail_show.reset();
  ASSERT_TRUE(host->destroy("main"));
  EXPECT_EQ(show_main_window(app).error(), "Fenêtre indisponible.");
}

TEST_F(MainWindowTest, CloseWithTheIconHidesAndPostsTheNoticeOncePerYear) {
  mark_tray_available(app);
  ASSERT_TRUE(host->show("main"));
  EXPECT_FALSE(host->request_close("main")) << "the close is prevented";
  EXPECT_EQ(host->quit_code(), std::nullopt) << "the program goes on in the background";
  EXPECT_FALSE(main_window().visible);
  EXPECT_EQ(notice_titles(), std::vector<std::string>{std::string(background_title)});
  EXPECT_EQ(notifier->shown()[0].body, "");
  EXPECT_EQ(listed_notices(), 1u);

  // Day 364 falls within the year counted from the first notice, so this close hides the window
  // without posting. Two more days make 366, and the next close posts the second notice.
  clock->advance(std::chrono::hours(24 * 364));
  ASSERT_TRUE(show_main_window(app));
  EXPECT_FALSE(host->request_close("main"));
  EXPECT_FALSE(main_window().visible);
  EXPECT_EQ(notice_titles().size(), 1u) << "the key is still cooling down";

  clock->advance(std::chrono::hours(24 * 2));
  EXPECT_FALSE(host->request_close("main"));
  EXPECT_EQ(notice_titles().size(), 2u);
}

TEST_F(MainWindowTest, NoticeIsListedButNotShownWhenTheUserSwitchedThemOff) {
  mark_tray_available(app);
  // The preference holds back only the display: the notifier stays empty while the entry is still
  // listed.
  health::health_state(app).preferences.lock()->information_notifications = false;
  EXPECT_FALSE(host->request_close("main"));
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_EQ(listed_notices(), 1u);
}

TEST_F(MainWindowTest, CloseWithoutTheIconOrWithItsStateUnreadableClosesAndEndsTheProgram) {
  // The guide's overlay stays hidden once an assistance has drawn: the program still ends.
  ASSERT_TRUE(host->create_window({.label = "guidance-overlay", .url = platform::local_page_url("index.html")}));
  EXPECT_TRUE(host->request_close("main"));
  EXPECT_EQ(host->window("main"), nullptr);
  EXPECT_EQ(host->quit_code(), 0);
  EXPECT_TRUE(notifier->shown().empty());

  // The first close destroyed the main window, so it has to be opened again before a second
  // request.
  open_configured_windows();
  mark_tray_available(app);
  // The icon was just marked available, but a poisoned state can't be read. That counts as no
  // icon, because a window hidden without one could leave the user no way back.
  app.get<Diagnostics>().tray_available.poison_for_test();
  EXPECT_TRUE(host->request_close("main"));
}

// The icon is available, so the main window would hide here; the overlay's close goes through and
// posts no notice.
TEST_F(MainWindowTest, OtherWindowsAreLeftToThemselves) {
  mark_tray_available(app);
  ASSERT_TRUE(host->create_window({.label = "guidance-overlay", .url = platform::local_page_url("index.html")}));
  EXPECT_TRUE(host->request_close("guidance-overlay"));
  EXPECT_TRUE(notifier->shown().empty());
}

TEST_F(MainWindowTest, CloseDuringAnAssistanceStopsItLocallyEitherWay) {
  for (const bool with_icon : {true, false}) {
    open_configured_windows();
    if (with_icon) mark_tray_available(app);
    engine::AgentRemoteSession session;
    // Each pass has its own id, so the second can't succeed on the id or the file left by the
    // first.
    session.id = with_icon ? "sess-icon" : "sess-plain";
    session.status = "ACTIVE";
    engine::remote_runtime_state(app).lock()->session = session;
    host->request_close("main");
    auto& policy = engine::capture_policy_state(app);
    EXPECT_EQ(*policy.stopped_session_id.lock(), session.id);
    EXPECT_TRUE(*policy.capture_paused.lock());
    // The stop is also written to disk, as the id between double quotes and nothing else: for the
    // first pass the file holds "sess-icon" with its quotes.
    EXPECT_EQ(read_file_capped(data_folder() / "agent-local-stop.json", 256).value(), "\"" + session.id + "\"");
  }
}

TEST_F(MainWindowTest, SecondLaunchShowsTheWindowUnlessItAsksForTheBackground) {
  auto single = std::make_shared<platform::FakeSingleInstance>();
  ASSERT_TRUE(single->claim({"/app"}, "/", [this](std::vector<std::string> arguments, std::string folder) {
    on_second_instance(app, arguments, folder);
  }));
  // The hand-over arrives on the single-instance thread; the window work waits for the loop.
  std::thread([&] { single->deliver_second_instance({"/app", "x", "--background"}, "/"); }).join();
  main_thread->drain();
  EXPECT_FALSE(main_window().visible);
  std::thread([&] { single->deliver_second_instance({"/app"}, "/home"); }).join();
  // This check stands between the join and the drain: the request has been delivered, but the
  // window may change only once the main thread runs it.
  EXPECT_FALSE(main_window().visible) << "nothing happens off the main thread";
  main_thread->drain();
  EXPECT_TRUE(main_window().visible);
  EXPECT_TRUE(main_window().focused);
}

TEST_F(MainWindowTest, HiddenStartReadsTheWholeCommandLine) {
  // The argument must match exactly but may stand anywhere: "--background" after "--relaunch-after
  // 12" hides the window, while "--background=1" and "--Background" don't.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/app"}, false},
      {{"/app", "--background"}, true},
      {{"/app", "--relaunch-after", "12", "--background"}, true},
      {{"/app", "--background=1"}, false},
      {{"/app", "--Background"}, false},
  };
  for (const auto& [arguments, hidden] : cases) {
    launched_with(arguments);
    EXPECT_EQ(starts_hidden(app), hidden) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace velmo::core
