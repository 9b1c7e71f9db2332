// The real program under Xvfb on a private session bus: the main window with the embedded
// page, the hidden start with and without a status-bar host, the second launch and the
// close to the background with its one notice, and the starts that must not fail or
// double: a damaged local-stop marker, a second launch against a copy that does not answer.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace velmo::e2e {
namespace {

// Compared for equality with the title of the first notice, so a change of the program's wording
// fails the closing test.
constexpr const char* background_notice = "Mon Velmo continue de fonctionner en arrière-plan.";

// Reads the list anew at each call, which lets eventually poll it while the program is still
// starting.
bool icon_registered(DesktopSession& session) { return !session.services().status_items().empty(); }

TEST(ShellE2E, MainWindowShowsThePageFromTheEmbeddedAssets) {
  DesktopSession session(false);
  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  // A page with text, icons and colours, not a blank or a single-colour error surface.
  const std::filesystem::path shot = std::filesystem::path(VELMO_ARTIFACTS_DIR) / "e2e-main-window.png";
  // Declared outside the lambda so that the failure message can print the last count polled.
  std::size_t colours = 0;
  EXPECT_TRUE(eventually(
      [&] {
        colours = session.screen().window_colours(main_window_title);
        // The comparison is strict: a window with exactly 64 colours is looked at again until
        // kStateLimit runs out.
        return colours > 64;
      },
      kStateLimit))
      << colours << " colours";
  // The threshold can be passed while the page is still drawing, so the picture waits one second
  // more.
  std::this_thread::sleep_for(1s);
  // This call passes the path for the picture and drops the count, so the shot has no say in the
  // test's result.
  session.screen().window_colours(main_window_title, &shot);
  EXPECT_TRUE(app->running());
}

TEST(ShellE2E, BackgroundStartWithAStatusBarHostStaysHiddenAndSecondLaunchesDecide) {
  DesktopSession session(true);
  auto app = session.launch({"--background"}, "app.log");
  // The icon shows that the start has got this far. Without this wait, the hidden-window check
  // below could pass merely because the program had not opened its window yet.
  ASSERT_TRUE(eventually([&] { return icon_registered(session); }, kStateLimit))
      << "the icon registers with the host; the journal:\n"
      << read_text(session.data_folder() / "dudadu-diagnostics.jsonl") << "the output:\n"
      << read_text(session.root() / "app.log");
  // An absence cannot be polled for, as the first look would already succeed. The pause gives a
  // window opened by mistake three seconds to appear.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(session.screen().window_shown(main_window_title));

  auto quiet = session.launch({"--background"}, "second-background.log");
  // wait_for_exit gives an optional, so comparing it with 0 fails for another exit code and also
  // for a copy still running at the limit.
  EXPECT_EQ(quiet->wait_for_exit(kStateLimit), 0) << "the later copy hands over and ends";
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(session.screen().window_shown(main_window_title));

  // Without --background the later copy also ends with 0, but the window must now show. As that
  // copy has exited by then, the window has to come from the first one.
  auto second = session.launch({}, "second.log");
  EXPECT_EQ(second->wait_for_exit(kStateLimit), 0);
  EXPECT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  EXPECT_TRUE(app->running());
}

TEST(ShellE2E, BackgroundStartWithoutAStatusBarHostShowsTheWindow) {
  DesktopSession session(false);
  // The arguments are those of the test before and the session alone differs: with no host to take
  // an icon, the same start must show its window.
  auto app = session.launch({"--background"}, "app.log");
  EXPECT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  EXPECT_TRUE(session.services().status_items().empty());
}

TEST(ShellE2E, ClosingWithTheIconHidesToTheBackgroundWithOneNotice) {
  DesktopSession session(true);
  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  // The close below must come after the icon is registered: a program without its icon ends when
  // its window closes, as the next test expects.
  ASSERT_TRUE(eventually([&] { return icon_registered(session); }, kStateLimit));

  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_TRUE(eventually([&] { return !session.screen().window_shown(main_window_title); }, kStateLimit));
  // An ASSERT, because the next line reads element 0 and an empty list has none.
  ASSERT_TRUE(eventually([&] { return !session.services().notices().empty(); }, kStateLimit));
  EXPECT_EQ(session.services().notices()[0].title, background_notice);
  EXPECT_TRUE(app->running());

  // The second launch brings the window back so that it can be closed a second time.
  auto second = session.launch({}, "second.log");
  EXPECT_EQ(second->wait_for_exit(kStateLimit), 0);
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_TRUE(eventually([&] { return !session.screen().window_shown(main_window_title); }, kStateLimit));
  // A repeated notice would need time to arrive, so the count is read after two seconds. It covers
  // the whole session: the first close made it 1, and 2 would mean the second close posted again.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(session.services().notices().size(), 1u) << "once within the year";
  EXPECT_TRUE(app->running());
}

TEST(ShellE2E, ClosingWithoutTheIconEndsTheProgram) {
  DesktopSession session(false);
  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_EQ(app->wait_for_exit(kStateLimit), 0) << read_text(session.root() / "app.log");
  // Read after the exit, when the ended process can no longer add a notice.
  EXPECT_TRUE(session.services().notices().empty());
}

// The files of the data folder whose name begins with `prefix`.
std::vector<std::filesystem::path> files_named(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  // With an error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

TEST(ShellE2E, AGarbageLocalStopMarkerIsKeptAsideAndTheProgramRuns) {
  DesktopSession session(false);
  // The program has not run yet, and ofstream creates a file but not the folders above it.
  std::filesystem::create_directories(session.data_folder());
  // The escape stops at the brace, which is no hex digit, so nine bytes are written: 0x01, the
  // brace and "garbage". The temporary stream closes at the end of the statement, before the
  // launch.
  std::ofstream(session.data_folder() / "agent-local-stop.json", std::ios::binary) << "\x01{garbage";
  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit))
      << read_text(session.root() / "app.log");
  EXPECT_TRUE(eventually([&] { return session.screen().window_colours(main_window_title) > 64; }, kStateLimit));
  const auto kept = files_named(session.data_folder(), "agent-local-stop.damaged-");
  // Exactly one kept file is expected, and the ASSERT also guards the kept[0] below.
  ASSERT_EQ(kept.size(), 1u);
  // The same bytes must come back: the damaged marker is kept as it was, not rewritten.
  EXPECT_EQ(read_text(kept[0]), "\x01{garbage");
  EXPECT_NE(read_text(session.data_folder() / "dudadu-diagnostics.jsonl").find(R"("event":"LOCAL_STOP")"),
            std::string::npos);
  EXPECT_TRUE(app->running());
  // The one copy answers its user: its window closes and the program ends.
  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_EQ(app->wait_for_exit(kStateLimit), 0) << read_text(session.root() / "app.log");
}

TEST(ShellE2E, ASecondLaunchAgainstACopyThatDoesNotAnswerEndsAndSaysSo) {
  DesktopSession session(false);
  auto app = session.launch({}, "app.log");
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  ASSERT_EQ(kill(app->pid(), SIGSTOP), 0);  // the running copy holds the instance, answers nothing
  auto second = session.launch({}, "second.log");
  const auto code = second->wait_for_exit(kStateLimit);
  // Sent before the second copy's result is judged: a failed ASSERT leaves the test at once, and
  // the first copy would stay stopped. The exit code waits in a variable for that reason.
  ASSERT_EQ(kill(app->pid(), SIGCONT), 0);
  // Checked before *code is read, since a copy still running at the limit leaves the optional
  // empty.
  ASSERT_TRUE(code.has_value()) << "the second copy went on running";
  EXPECT_NE(*code, 0);
  EXPECT_NE(read_text(session.root() / "second.log").find("Mon Velmo est déjà ouvert mais ne répond pas."),
            std::string::npos)
      << read_text(session.root() / "second.log");
  EXPECT_NE(read_text(session.data_folder() / "dudadu-diagnostics.jsonl").find(R"("outcome":"NOT_ANSWERING")"),
            std::string::npos);
  // The first copy, woken, is the one program and answers its user.
  EXPECT_TRUE(app->running());
  ASSERT_TRUE(eventually([&] { return session.screen().window_shown(main_window_title); }, kStateLimit));
  ASSERT_TRUE(session.screen().request_close(main_window_title));
  EXPECT_EQ(app->wait_for_exit(kStateLimit), 0) << read_text(session.root() / "app.log");
}

}  // namespace
}  // namespace velmo::e2e
