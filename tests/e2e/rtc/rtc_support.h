// What the assistance tests of the real program share: the customer's program signed in
// against the local provider with this computer added to the account and an assistance
// offered, the system picker driven as a user does (found as the top-level window that
// opened, Return to share, Escape to cancel, Down to the next entry), the patch window's
// layout as the frame reader sees it, the technician's console in Chromium, and a look at
// the program's threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "e2e/harness.h"
#include "e2e/origin_provider.h"
#include "e2e/rtc/screen_patch.h"
#include "e2e/webkit/webdriver.h"
#include "provider/account_service.h"
#include "provider/agent_routes.h"
#include "provider/remote_routes.h"

namespace velmo::e2e {

inline const std::filesystem::path rtc_shots = std::filesystem::path(VELMO_ARTIFACTS_DIR) / "webkit";
inline constexpr const char* assistance_id = "s-rtc";
inline constexpr const char* patch_title = "Velmo · Mire";

// The patch at the bottom right of the 1400×900 screen, clear of the program's window.
PatchLayout bottom_right_patch();
// The layout the frame reader takes: the whole screen when `monitor`, else the window alone.
Json reader_layout(const PatchLayout& patch, bool monitor);

// The provider on the built-in origin with the account (this computer listed as
// "device-1"), the agent API, the assistance routes and a navigation that offers the
// technician's console.
struct AssistanceProvider {
  OriginProvider served;
  std::unique_ptr<test::AccountService> account;
  std::shared_ptr<test::AgentApi> agents;
  std::shared_ptr<test::RemoteRoutes> remote;
};
std::expected<AssistanceProvider, std::string> serve_assistance();

// The session's display name, as the programs it starts get it.
std::string display_of(DesktopSession& session);

// True when a compositing manager holds the display's compositing selection.
bool compositing(const std::string& display_name);

// Titles of the viewable top-level windows of the display.
std::set<std::string> window_titles(const std::string& display_name);

// Presses the first button at `from` of the window titled `title`, moves in steps to `to`
// and releases it there (XTest); false without such a window.
bool drag(const std::string& display_name, const std::string& title, std::pair<int, int> from, std::pair<int, int> to);

// One program under a driver in `session`, started with `--automation` and `extra`.
class ProgramUnderTest {
 public:
  ProgramUnderTest(DesktopSession& session, const std::string& log_name);
  std::expected<void, std::string> start(const std::vector<std::string>& extra = {});
  // "Se connecter" and the provider's sign-in page, until the header names the user.
  std::expected<void, std::string> sign_in();
  // "Ajouter cet ordinateur" until the agent API enrolled it.
  std::expected<void, std::string> add_this_computer(const test::AgentApi& agents);
  // Clicks the button of `scope` whose text is `label`, as a user's click.
  std::expected<void, std::string> click_button(const std::string& scope, const std::string& label);
  // The text of the first element matching `css`, or what went wrong.
  std::string text_of(const std::string& css);
  // Waits for an element matching `css` whose text holds `text`.
  std::expected<void, std::string> wait_for_text(const std::string& css, const std::string& text,
                                                 std::chrono::milliseconds limit);
  // Opens the picker with `open` (a user's click), waits for its window and answers it with
  // `keys`; the picker's title, or what went wrong. `shot` keeps the screen while it shows.
  std::expected<std::string, std::string> answer_picker(const std::function<std::expected<void, std::string>()>& open,
                                                        const std::vector<std::string>& keys,
                                                        const std::filesystem::path* shot = nullptr);
  // The page's text and the log, for a failure message.
  std::string said();
  // The program's process, found by its executable and this session's home.
  std::optional<pid_t> pid() const;
  // The names of the program's threads.
  std::vector<std::string> threads() const;
  // Closes the main window and waits for the program to end.
  bool quit();

  WebDriver& driver() { return *driver_; }
  DesktopSession& session() { return session_; }

 private:
  DesktopSession& session_;
  std::filesystem::path log_;
  std::unique_ptr<WebDriver> driver_;
};

// What crossed the relay, in order ("AGENT OFFER c-1", "TECHNICIAN ICE c-1 (dropped)"...).
std::string relay_summary(const test::RemoteRoutes& remote);

// A thread of GStreamer's streaming threads, which it names "<element>:<pad>".
bool streaming_thread(const std::string& name);
// How many of the program's threads are not its blocking pool's.
std::size_t media_threads(const std::vector<std::string>& names);

// The technician's console in Chromium as a child process that reports its steps.
class ChromiumTechnician {
 public:
  // What the console does once it sees the screen: measure for `seconds` (the bench),
  // draw a frame in "Annoter" (`guide`), ask for control and move the pointer (`control`).
  struct Walk {
    int bench_seconds = 0;
    int static_seconds = 0;  // the bench's static screen; as long as bench_seconds when 0
    bool guide = true;
    bool control = true;
  };
  ChromiumTechnician(DesktopSession& session, const std::string& origin, const Json& layout, Walk walk);
  // The step's report once the console printed it within `limit`; an {"error"} report, or
  // the end of the process, fails it.
  std::expected<Json, std::string> wait_step(const std::string& step, std::chrono::milliseconds limit);
  // Asks the console to end the assistance, or to leave.
  void request(const std::string& what);
  std::string output() const;
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) { return child_->wait_for_exit(limit); }

 private:
  std::filesystem::path work_;
  std::filesystem::path log_;
  std::unique_ptr<Child> child_;
};

}  // namespace velmo::e2e
