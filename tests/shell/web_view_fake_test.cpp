// The fake web-view host plays calls through the same capability check as the real one.
#include <thread>

#include <gtest/gtest.h>

#include "core/app_config.h"
#include "core/assets.h"
#include "core/capabilities.h"
#include "core/web_view_inputs.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"

namespace velmo::platform {
namespace {

using namespace std::chrono_literals;

// The configuration is built once and shared by the tests; the inputs are made anew for each host.
WebViewInputs app_inputs() {
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  return core::web_view_inputs(config);
}

// The refusal text of an answered call; empty when it succeeded or has not answered.
std::string refusal(const FakeWebViewHost::CallOutcome& outcome) {
  const auto answer = outcome.answer();
  return answer && !answer->has_value() ? answer->error() : std::string();
}

TEST(FakeWebView, CallsFromPagesPassTheCapabilityCheckFirst) {
  FakeMainThread main;
  FakeWebViewHost host(main, app_inputs());
  std::vector<std::string> reached;
  host.set_command_handler([&](CommandCall&& call) {
    // False tells the host that no such command exists, which the page receives as the "not found"
    // refusal checked below. It returns before `reached` is written.
    if (call.name == "dudadu_quit") return false;
    reached.push_back(call.window_label + " " + call.name);
    // Answers from another thread, possibly after this handler has returned, so the responder is
    // copied into the thread instead of being referenced through `call`.
    std::thread([responder = call.responder] { responder(Json("plus tard")); }).detach();
    return true;
  });
  host.run({});  // creates "main", hidden
  ASSERT_TRUE(host.exists("main"));
  EXPECT_FALSE(host.window("main")->visible);
  WindowSettings banner;
  banner.label = "assist-banner";
  banner.url = local_page_url("index.html?overlay=banner");
  ASSERT_TRUE(host.create_window(banner));
  WindowSettings login;
  login.label = "velmo-login-1";
  login.url = "https://127.0.0.1:47300/dudadu/connexion";
  ASSERT_TRUE(host.create_window(login));

  // The one call here whose answer comes from the other thread, hence the wait of up to two
  // seconds.
  EXPECT_EQ(host.deliver_command("main", "dudadu_build_info").wait(2s), Json("plus tard"));
  // The refusals are read without waiting: one that came late would read as an empty string and
  // fail the comparison.
  EXPECT_EQ(refusal(host.deliver_command("main", "guidance_snapshot")), "Command guidance_snapshot not allowed by ACL");
  EXPECT_EQ(refusal(host.deliver_command("main", "dudadu_quit")), "Command dudadu_quit not found");
  // Permissions depend on the window label, so the banner and the login window are each tried with
  // a command of their own.
  EXPECT_EQ(refusal(host.deliver_command("assist-banner", "plugin:event|listen", {{"event", "x"}})),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(refusal(host.deliver_command("velmo-login-1", "dudadu_auth_snapshot")),
            "Command dudadu_auth_snapshot not allowed by ACL");
  // The label is "main" again, but the page counts as remote, and the origin takes part in the
  // check.
  EXPECT_EQ(refusal(host.deliver_command("main", "dudadu_api", Json::object(), core::PageOrigin::Remote)),
            "Command dudadu_api not allowed by ACL");
  // Only the allowed command got as far as being recorded; a refused one in this list would mean
  // that the handler ran before the check.
  EXPECT_EQ(reached, std::vector<std::string>{"main dudadu_build_info"});

  EXPECT_TRUE(host.deliver_command("main", "plugin:opener|open_url", {{"url", "https://mon.velmo.fr/"}}).answer()->has_value());
  // Here "localhost:1" is user information in front of the @, and the host is evil.example. A
  // comparison of the address's beginning alone would take it for a local one.
  EXPECT_FALSE(host.deliver_command("main", "plugin:opener|open_url", {{"url", "http://localhost:1@evil.example/"}})
                   .answer()
                   ->has_value());
  // The refused address must not appear, which shows that the check comes before the opening.
  EXPECT_EQ(host.opened_urls(), std::vector<std::string>{"https://mon.velmo.fr/"});
}

TEST(FakeWebView, CloseRequestsCanBePrevented) {
  FakeMainThread main;
  FakeWebViewHost host(main, app_inputs());
  host.run({});
  // Captured by reference, so changing it later changes what the installed handler does.
  bool keep = true;
  std::vector<WindowEventKind> seen;
  host.set_window_event_handler([&](WindowEvent& event) {
    seen.push_back(event.kind);
    if (keep && event.kind == WindowEventKind::CloseRequested) event.prevent_close();
  });
  // False means that the window stayed open because the handler prevented the close.
  EXPECT_FALSE(host.request_close("main"));
  EXPECT_TRUE(host.exists("main"));
  keep = false;
  EXPECT_TRUE(host.request_close("main"));
  EXPECT_FALSE(host.exists("main"));
  // The prevented request leaves one CloseRequested; the second request leaves another, followed
  // by Destroyed.
  EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                WindowEventKind::Destroyed}));
}

}  // namespace
}  // namespace velmo::platform
