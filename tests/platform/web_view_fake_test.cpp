// The fake web-view host plays calls through the same capability check as the real one.
#include <atomic>
#include <chrono>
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

// The config is a static local, so the first call builds it from the embedded assets and later
// calls share it; each call derives its own inputs from it.
WebViewInputs app_inputs() {
  static const auto config = std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()));
  return core::web_view_inputs(config);
}

// The refusal text of an answered call; empty when it succeeded or has not answered.
std::string refusal(const FakeWebViewHost::CallOutcome& outcome) {
  // The answer is read without waiting, so a test that expects a refusal text also expects it to
  // be there as soon as deliver_command returns.
  const auto answer = outcome.answer();
  return answer && !answer->has_value() ? answer->error() : std::string();
}

// The handler records what reaches it, so the final look at `reached` shows that the calls refused
// by the ACL were stopped before it and not merely answered with an error.
TEST(FakeWebView, CallsFromPagesPassTheCapabilityCheckFirst) {
  FakeMainThread main;
  FakeWebViewHost host(main, app_inputs());
  std::vector<std::string> reached;
  host.set_command_handler([&](CommandCall&& call) {
    // Returning false tells the host that no such command exists, which it reports as "not found".
    // The return comes before the push, so this call leaves no trace in `reached`.
    if (call.name == "dudadu_quit") return false;
    reached.push_back(call.window_label + " " + call.name);
    // The answer comes from another thread, after the handler may have returned, so the responder
    // is copied into the thread. That is why the successful call below uses wait(2s), while the
    // refusals are read at once.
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
  login.url = "https://127.0.0.1:29300/dudadu/connexion";
  ASSERT_TRUE(host.create_window(login));

  EXPECT_EQ(host.deliver_command("main", "dudadu_build_info").wait(2s), Json("plus tard"));
  EXPECT_EQ(refusal(host.deliver_command("main", "guidance_snapshot")), "Command guidance_snapshot not allowed by ACL");
  // "not found" rather than "not allowed" shows that this call passed the capability check and was
  // turned down by the handler.
  EXPECT_EQ(refusal(host.deliver_command("main", "dudadu_quit")), "Command dudadu_quit not found");
  EXPECT_EQ(refusal(host.deliver_command("assist-banner", "plugin:event|listen", {{"event", "x"}})),
            "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(refusal(host.deliver_command("velmo-login-1", "dudadu_auth_snapshot")),
            "Command dudadu_auth_snapshot not allowed by ACL");
  // The window is "main" again, but the call is marked as coming from a remote page, and the
  // refusal is the ACL's. The window's label alone does not decide.
  EXPECT_EQ(refusal(host.deliver_command("main", "dudadu_api", Json::object(), core::PageOrigin::Remote)),
            "Command dudadu_api not allowed by ACL");
  EXPECT_EQ(reached, std::vector<std::string>{"main dudadu_build_info"});

  EXPECT_TRUE(
      host.deliver_command("main", "plugin:opener|open_url", {{"url", "https://mon.velmo.fr/"}}).answer()->has_value());
  // In this address "localhost:1" is user information, since it stands before the "@"; the host is
  // evil.example. The opener has to judge the parsed host, not the start of the text.
  EXPECT_FALSE(host.deliver_command("main", "plugin:opener|open_url", {{"url", "http://localhost:1@evil.example/"}})
                   .answer()
                   ->has_value());
  EXPECT_EQ(host.opened_urls(), std::vector<std::string>{"https://mon.velmo.fr/"});
}

TEST(FakeWebView, CloseRequestsCanBePrevented) {
  FakeMainThread main;
  FakeWebViewHost host(main, app_inputs());
  host.run({});
  // The handler captures this flag by reference, so changing it between the two requests changes
  // the handler's reply without installing a new one.
  bool keep = true;
  std::vector<WindowEventKind> seen;
  host.set_window_event_handler([&](WindowEvent& event) {
    seen.push_back(event.kind);
    if (keep && event.kind == WindowEventKind::CloseRequested) event.prevent_close();
  });
  EXPECT_FALSE(host.request_close("main"));
  EXPECT_TRUE(host.exists("main"));
  keep = false;
  EXPECT_TRUE(host.request_close("main"));
  EXPECT_FALSE(host.exists("main"));
  // The first request was prevented and leaves only CloseRequested. The second goes through and
  // adds CloseRequested, then Destroyed: three events in all.
  EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                WindowEventKind::Destroyed}));
}

WindowSettings local_window(std::string label, std::string page = "index.html") {
  WindowSettings settings;
  settings.label = std::move(label);
  settings.url = local_page_url(page);
  return settings;
}

// Runs `body` on a thread of its own and waits for it.
template <class Body>
void elsewhere(Body body) {
  // Joining before the return lets the body write to the caller's locals by reference and lets the
  // caller read them without a lock. The calling thread is blocked meanwhile, so a body that needs
  // the main loop to turn gets no answer from it.
  std::thread(body).join();
}

class FakeWebViewThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // run() returns here instead of holding the thread, so a test that needs the main loop has to
    // turn it with pump_until.
    host.run({});  // "main", hidden
    ASSERT_TRUE(host.create_window(local_window("assist-banner", "index.html?overlay=banner")));
  }
  // Declared before the host, which is built on it: members are destroyed in reverse order, so the
  // host goes first.
  FakeMainThread main;
  FakeWebViewHost host{main, app_inputs()};
};

TEST_F(FakeWebViewThreads, MainThreadCallsMadeElsewhereChangeNothingAndSaySo) {
  std::vector<std::pair<std::string, WebViewResult<>>> answers;
  elsewhere([&] {
    // The answers are only gathered on this thread and are checked after the join, because a
    // failing ASSERT inside the lambda would leave the lambda and not the test.
    answers = {
        {"show", host.show("main")},
        {"hide", host.hide("main")},
        {"close", host.close("main")},
        {"destroy", host.destroy("main")},
        {"focus", host.focus("main")},
        {"unminimize", host.unminimize("main")},
        {"set_always_on_top", host.set_always_on_top("main", true)},
        {"set_size", host.set_size("main", {640, 480})},
        {"set_position", host.set_position("main", {10, 10})},
        {"create_window", host.create_window(local_window("guidance-overlay"))},
        {"create_child_view",
         host.create_child_view({"velmo-web", "main", "https://127.0.0.1:1/", {}, {}, {}, {}, {}})},
        {"close_child", host.close_child("velmo-web")},
    };
  });
  for (const auto& [call, answer] : answers) {
    ASSERT_FALSE(answer) << call;
    EXPECT_EQ(answer.error().kind, WebViewError::Kind::WrongThread) << call;
  }
  EXPECT_TRUE(host.exists("main"));
  EXPECT_FALSE(host.window("main")->visible);
  EXPECT_FALSE(host.window("main")->always_on_top);
  EXPECT_FALSE(host.exists("guidance-overlay"));
  EXPECT_FALSE(host.child_exists("velmo-web"));

  // The fixture's host already has its "main". This one has never run, so a "main" here could only
  // come from the refused run().
  FakeWebViewHost other(main, app_inputs());
  int code = 0;
  elsewhere([&] { code = other.run({}); });
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(other.exists("main")) << "run() belongs to the main thread";

  // The same calls on the main thread go through.
  EXPECT_TRUE(host.show("main"));
  EXPECT_TRUE(host.window("main")->visible);
}

TEST_F(FakeWebViewThreads, QueriesAnswerFromAnyThread) {
  ASSERT_TRUE(host.show("main"));
  bool exists = false;
  std::vector<std::string> labels;
  // Both results start as a plain false, so the true and the error expected below can only come
  // from the queries.
  WebViewResult<bool> visible = false;
  WebViewResult<bool> missing = false;
  elsewhere([&] {
    exists = host.exists("main");
    labels = host.window_labels();
    visible = host.is_visible("main");
    missing = host.is_minimized("nowhere");
  });
  EXPECT_TRUE(exists);
  // "main" was created first but is expected second: the order is that of the labels, not of
  // creation.
  EXPECT_EQ(labels, (std::vector<std::string>{"assist-banner", "main"}));
  EXPECT_EQ(visible, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, WebViewError::Kind::NoWindow);
}

TEST_F(FakeWebViewThreads, DisplayQueriesFromElsewhereAreAnsweredByTheMainLoop) {
  WebViewResult<double> scale = 0.0;
  std::atomic<bool> answered{false};
  // elsewhere() would not do here: its join would block the main thread, which has to pump the
  // loop for the question to be answered.
  std::thread asking([&] {
    scale = host.scale_factor("main");
    // Set after `scale` is written, so the pump stops only once the result is there.
    answered = true;
  });
  // Nothing answers until the main loop runs the question.
  ASSERT_TRUE(main.pump_until([&] { return answered.load(); }, 5s));
  asking.join();
  EXPECT_EQ(scale, 1.0);

  // With the loop stopped nobody can answer, and the query must come back with MainLoopBusy
  // instead of waiting. That is also what lets the join in elsewhere() return.
  main.stop();
  WebViewResult<std::vector<Monitor>> monitors;
  elsewhere([&] { monitors = host.available_monitors("main"); });
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error().kind, WebViewError::Kind::MainLoopBusy);
}

TEST_F(FakeWebViewThreads, EmitChecksItsTargetsOnEveryThread) {
  WindowSettings login;
  login.label = "velmo-login-1";
  login.url = "https://127.0.0.1:29300/dudadu/connexion";
  ASSERT_TRUE(host.create_window(login));
  // Each pass collects five answers, in the order of the labels and then the emit without a
  // target, so the indexes below follow that order.
  for (const bool off_main : {false, true}) {
    std::vector<std::pair<std::string, WebViewResult<>>> answers;
    const auto send = [&] {
      for (const char* label : {"main", "nowhere", "assist-banner", "velmo-login-1"}) {
        answers.emplace_back(label, host.emit("dudadu:navigate", Json("Accueil"), EmitTargets::to(label)));
      }
      answers.emplace_back("all", host.emit("dudadu:auth-changed", Json::object()));
    };
    if (off_main) {
      elsewhere(send);
    } else {
      send();
    }
    EXPECT_TRUE(answers[0].second) << off_main;
    EXPECT_EQ(answers[1].second.error().kind, WebViewError::Kind::NoWindow) << off_main;
    // The banner polls: it may not listen, so it takes no events; nor does a server page.
    EXPECT_EQ(answers[2].second.error().kind, WebViewError::Kind::Invalid) << off_main;
    EXPECT_EQ(answers[3].second.error().kind, WebViewError::Kind::Invalid) << off_main;
    EXPECT_TRUE(answers[4].second) << off_main;
  }
  std::vector<std::string> kept;
  for (const auto& event : host.emitted())
    kept.push_back(event.event + " " + (event.labels.empty() ? "*" : event.labels[0]));
  // Refused emits are not kept. Of five in each pass two remain, the one to "main" and the one to
  // all, which has no labels and is written "*"; two passes make four entries.
  EXPECT_EQ(kept, (std::vector<std::string>{"dudadu:navigate main", "dudadu:auth-changed *", "dudadu:navigate main",
                                            "dudadu:auth-changed *"}));
}

TEST_F(FakeWebViewThreads, QueriesAndEmitFromManyThreadsWhileWindowsComeAndGo) {
  std::atomic<bool> done{false};
  std::atomic<int> unexpected_answers{0};
  std::atomic<int> started{0};
  std::atomic<int> sent_to_a_window{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 8; ++t) {
    askers.emplace_back([&, t] {
      ++started;
      while (!done) {
        // Even askers aim at the overlay and odd ones at "main", so both windows are queried while
        // they are being destroyed and created again.
        const std::string label = t % 2 == 0 ? "guidance-overlay" : "main";
        (void)host.exists(label);
        (void)host.window_labels();
        (void)host.is_visible(label);
        (void)host.child_exists("velmo-web");
        const auto sent = host.emit("velmo-guidance", Json(t), EmitTargets::to(label));
        if (sent) ++sent_to_a_window;
        // The earlier exists() proves nothing by now, as the window may have gone in between.
        // NoWindow is therefore a proper answer, and any other error is counted.
        if (!sent && sent.error().kind != WebViewError::Kind::NoWindow) ++unexpected_answers;
      }
    });
  }
  // The churn starts once every asker runs, and goes on past its 300 rounds until an emit
  // met a window: on a busy machine the askers may otherwise not run while one exists.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (started < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  for (int round = 0; round < 300 || (sent_to_a_window == 0 && std::chrono::steady_clock::now() < deadline); ++round) {
    ASSERT_TRUE(host.create_window(local_window("guidance-overlay", "index.html?overlay=guide")));
    ASSERT_TRUE(host.show("guidance-overlay"));
    // "main" is destroyed in even rounds only, so it lives through the odd ones. In an even round
    // it returns after the overlay has gone, which leaves a moment with neither window.
    const bool churn_main = round % 2 == 0;
    if (churn_main) {
      ASSERT_TRUE(host.destroy("main"));
    }
    ASSERT_TRUE(host.destroy("guidance-overlay"));
    if (churn_main) {
      ASSERT_TRUE(host.create_window(local_window("main")));
    }
  }
  // The askers loop until this is set, so it must come before the joins.
  done = true;
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(unexpected_answers.load(), 0) << "an emit to a window that comes and goes is sent or finds it gone";
  // Guards against a run in which every emit found its window gone and the check above held for
  // want of a real send.
  EXPECT_GT(sent_to_a_window.load(), 0);
  EXPECT_FALSE(host.emitted().empty());
}

}  // namespace
}  // namespace velmo::platform
