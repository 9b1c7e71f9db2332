// The hand-offs: core runs on their safe defaults with no module at all, and the modules'
// registration puts their own entries in.
#include <gtest/gtest.h>

#include "backup/backup_cancel.h"
#include "control/control_state.h"
#include "core/handoffs.h"
#include "core/main_window.h"
#include "core/managed_states.h"
#include "engine/capture_policy.h"
#include "engine/remote_runtime_state.h"
#include "health/health_state.h"
#include "modules.h"
#include "shell/shell_fixture.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"
#include "platform/fake/notifier.h"

namespace velmo::core {
namespace {

// The app, the fake host and the fake notifier are shared by both tests' steps; only the second
// test calls register_modules, so the first sees the defaults.
class HandoffsTest : public ::testing::Test {
 protected:
  HandoffsTest() {
    place_managed_states(app);
    app.provide<platform::WebViewHost>(host);
    app.provide<platform::Notifier>(notifier);
    host->set_window_event_handler([this](platform::WindowEvent& event) { on_main_window_event(app, event); });
    host->run([] {});
    // This flag is a global that outlives the fixture. It is cleared here and again in the
    // destructor, or a true left by the modules test would fail the defaults test.
    backup::backup_cancel_requested.store(false);
  }
  ~HandoffsTest() override { backup::backup_cancel_requested.store(false); }

  // Puts an active session in the remote runtime state; its id, sess-h, is what a stop on quit is
  // expected to record.
  void start_an_assistance() {
    engine::AgentRemoteSession session;
    session.id = "sess-h";
    session.status = "ACTIVE";
    engine::remote_runtime_state(app).lock()->session = session;
  }

  // Declared before the App and the host, which keep references to it.
  platform::FakeMainThread main_thread;
  App app;
  std::shared_ptr<platform::FakeWebViewHost> host = shell_test::fake_web_view_host(main_thread);
  std::shared_ptr<platform::FakeNotifier> notifier = std::make_shared<platform::FakeNotifier>();
};

TEST_F(HandoffsTest, CoreRunsOnTheDefaultsWithoutAnyModule) {
  start_an_assistance();
  // With the tray marked available, a close request answers false and hides the window. The
  // session stays unrecorded as stopped and no notification is shown.
  mark_tray_available(app);
  EXPECT_FALSE(host->request_close("main")) << "the window still hides to the background";
  EXPECT_FALSE(host->window("main")->visible);
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_EQ(*engine::capture_policy_state(app).stopped_session_id.lock(), std::nullopt);

  // Each default entry can be called and leaves things as they were: the flag stays false and the
  // window hidden by the close above stays hidden.
  const Handoffs& defaults = handoffs(app);
  defaults.request_backup_cancel(app);
  EXPECT_FALSE(backup::backup_cancel_requested.load());
  EXPECT_FALSE(defaults.relaunch_record_says_hidden(app));
  defaults.on_tray_menu_event(app, "open");
  EXPECT_FALSE(host->window("main")->visible);
}

TEST_F(HandoffsTest, TheModulesPutTheirOwnEntriesIn) {
  register_modules(app);
  const Handoffs& placed = handoffs(app);
  // Compares addresses: handoffs must give the very object registered in the app, not a copy or
  // the defaults.
  EXPECT_EQ(&placed, app.find<const Handoffs>());

  placed.request_backup_cancel(app);
  EXPECT_TRUE(backup::backup_cancel_requested.load());

  control::RemoteControl record;
  // All three start pressed, so a release that forgets one button leaves the combined check true.
  record.pressed_left = record.pressed_middle = record.pressed_right = true;
  placed.release_pressed_buttons(record);
  EXPECT_FALSE(record.pressed_left || record.pressed_middle || record.pressed_right);

  // The session has to exist before the stop, since the recorded id is taken from it.
  start_an_assistance();
  placed.stop_local_session_on_quit(app);
  EXPECT_EQ(*engine::capture_policy_state(app).stopped_session_id.lock(), "sess-h");

  placed.send_notification(app, "BACKGROUND", "background-first", 31'536'000);
  EXPECT_EQ(health::health_state(app).center.lock()->entries.size(), 1u);
}

}  // namespace
}  // namespace velmo::core
