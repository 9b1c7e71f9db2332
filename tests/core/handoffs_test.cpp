// The hand-offs: the one way up the layers. Core runs on the explicit inert set with no
// module at all, the modules' registration fills their own entries, and an entry or a
// set-up step left empty refuses the start, naming it.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "control/control_state.h"
#include "core/handoffs.h"
#include "core/main_window.h"
#include "core/module_registry.h"
#include "managed_states.h"
#include "engine/capture_policy.h"
#include "engine/remote_runtime_state.h"
#include "health/health_state.h"
#include "modules.h"
#include "core/shell_fixture.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"
#include "platform/fake/notifier.h"

namespace velmo::core {
namespace {

// Checks how core uses the hand-off table in three states: inert, filled by the modules, and with
// one entry missing. The fixture wires one App to a fake host and a fake notifier, so a close
// request travels through the window event handler into core, and from there through whichever
// table the App holds. The constructor provides no table: each fixture test must place its own
// before it sends a close request or calls handoffs(app). The two HandoffTableTest cases build
// their registries themselves and need none of this.
class HandoffsTest : public ::testing::Test {
 protected:
  // The states go in first because the handler and the tests read them through the App. The
  // handler captures this, so it always acts on the App of the running test.
  HandoffsTest() {
    place_managed_states(app);
    app.provide<platform::WebViewHost>(host);
    app.provide<platform::Notifier>(notifier);
    host->set_window_event_handler([this](platform::WindowEvent& event) { on_main_window_event(app, event); });
    host->run([] {});
  }

  // Puts an ACTIVE session straight into the shared runtime state, with no engine task behind it.
  // The id "sess-h" is what a stop on quit must later record as the stopped session.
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

TEST_F(HandoffsTest, CoreRunsOnTheInertSetWithoutAnyModule) {
  // With no module registered, the inert set has to be provided by hand.
  app.provide<const Handoffs>(std::make_shared<const Handoffs>(inert_handoffs()));
  start_an_assistance();
  // The mark decides the close path: with the icon available the window hides, and request_close
  // returns false because the close was prevented.
  mark_tray_available(app);
  EXPECT_FALSE(host->request_close("main")) << "the window still hides to the background";
  EXPECT_FALSE(host->window("main")->visible);
  EXPECT_TRUE(notifier->shown().empty());
  // A session is active here, yet no stopped id is recorded: core did call for a stop on close,
  // but the inert entry does nothing.
  EXPECT_EQ(*engine::capture_policy_state(app).stopped_session_id.lock(), std::nullopt);

  const Handoffs& inert = handoffs(app);
  EXPECT_FALSE(inert.backup_facts(app).settings.has_value());
  EXPECT_FALSE(inert.relaunch_record_says_hidden(app));
  EXPECT_FALSE(inert.authorize_capture(app)) << "nothing is captured without the agent";
  EXPECT_FALSE(inert.enroll_agent(app, "https://127.0.0.1:1", "code", std::nullopt));
  // The window was hidden by the close above, so an "open" that had any effect would make it
  // visible again.
  inert.on_tray_menu_event(app, "open");
  EXPECT_FALSE(host->window("main")->visible);
}

TEST_F(HandoffsTest, TheModulesPutTheirOwnEntriesIn) {
  register_modules(app);
  const Handoffs& placed = handoffs(app);
  // The same address on both sides shows that handoffs(app) returns the object the App holds and
  // not a copy.
  EXPECT_EQ(&placed, app.find<const Handoffs>());

  {
    // The inner block ends the guard before the hand-off runs, since the hand-off changes this
    // same record.
    auto record = control::control_state(app).lock();
    record->control = true;
    record->pressed_left = record->pressed_middle = record->pressed_right = true;
  }
  placed.release_remote_control(app, std::chrono::milliseconds(200));
  {
    // The release has to clear all three buttons as well as the control flag; one button left
    // pressed fails the test.
    auto record = control::control_state(app).lock();
    EXPECT_FALSE(record->pressed_left || record->pressed_middle || record->pressed_right);
    EXPECT_FALSE(record->control);
  }

  start_an_assistance();
  EXPECT_TRUE(placed.assistance_in_progress(app));
  placed.stop_local_session_on_quit(app);
  EXPECT_EQ(*engine::capture_policy_state(app).stopped_session_id.lock(), "sess-h");

  // One call gives one entry in the health centre, which shows that the module's own function sits
  // behind this entry.
  placed.send_notification(app, "BACKGROUND", "background-first", 31'536'000);
  EXPECT_EQ(health::health_state(app).center.lock()->entries.size(), 1u);
}

TEST(HandoffTableTest, NoEntryAndNoModuleStepHasADefault) {
  // A default table has all its entries empty, so this number is the size of the table. Adding or
  // removing a hand-off means changing it here.
  EXPECT_EQ(unfilled_handoffs(Handoffs{}).size(), 24u);
  EXPECT_TRUE(unfilled_handoffs(inert_handoffs()).empty());
  // The vectors are compared in order, so the names must come out in this sequence. These twelve
  // steps belong to the modules; `start_watchdog` is absent because core fills that one itself.
  EXPECT_EQ(unfilled_setup_steps(core_setup_steps()),
            (std::vector<std::string_view>{"load_health_state", "start_health_task", "restore_stored_session",
                                           "start_speedtest_scheduler", "start_backup_scheduler", "start_update_task",
                                           "start_notification_poll_loop", "start_guidance_overlay_task",
                                           "start_control_banner_task", "start_auth_background_task",
                                           "restore_local_stop", "start_agent_runtime_task"}));
  const ModuleRegistry all = velmo::collect_modules();
  EXPECT_TRUE(unfilled_handoffs(all.handoffs).empty());
  EXPECT_TRUE(unfilled_setup_steps(all.setup_steps).empty());
}

TEST(HandoffTableTest, AnEntryLeftEmptyRefusesTheStartNamingIt) {
  // Pairs one omission with the exact message it must produce. Each function empties a single
  // entry, because the whole refusal is compared and it names just one.
  struct Case {
    std::function<void(ModuleRegistry&)> leave_out;
    std::string refusal;
  };
  const Case cases[] = {
      {[](ModuleRegistry& r) { r.handoffs.stop_local_session_on_quit = nullptr; },
       "hand-off `stop_local_session_on_quit` is not filled"},
      {[](ModuleRegistry& r) { r.handoffs.read_enrollment = nullptr; }, "hand-off `read_enrollment` is not filled"},
      {[](ModuleRegistry& r) { r.handoffs.clear_guidance = nullptr; }, "hand-off `clear_guidance` is not filled"},
      {[](ModuleRegistry& r) { r.handoffs.release_remote_control = nullptr; },
       "hand-off `release_remote_control` is not filled"},
      {[](ModuleRegistry& r) { r.handoffs.forget_web_session = nullptr; },
       "hand-off `forget_web_session` is not filled"},
      {[](ModuleRegistry& r) { r.handoffs.health_sharing_enabled = nullptr; },
       "hand-off `health_sharing_enabled` is not filled"},
      {[](ModuleRegistry& r) { r.handoffs.backup_facts = nullptr; }, "hand-off `backup_facts` is not filled"},
      {[](ModuleRegistry& r) { r.handoffs.relaunch_record_says_hidden = nullptr; },
       "hand-off `relaunch_record_says_hidden` is not filled"},
      {[](ModuleRegistry& r) { r.setup_steps.restore_stored_session = nullptr; },
       "set-up step `restore_stored_session` is not filled"},
      {[](ModuleRegistry& r) { r.setup_steps.start_backup_scheduler = nullptr; },
       "set-up step `start_backup_scheduler` is not filled"},
      {[](ModuleRegistry& r) { r.setup_steps.start_watchdog = nullptr; }, "set-up step `start_watchdog` is not filled"},
  };
  for (const Case& c : cases) {
    // A new registry and a new App for each case keep one omission from carrying over into the
    // next.
    ModuleRegistry registry = velmo::collect_modules();
    c.leave_out(registry);
    App app;
    const auto placed = place_modules(app, registry);
    // The assertion stops the test here if the start was accepted, so error() is read only when
    // there is one.
    ASSERT_FALSE(placed) << c.refusal;
    EXPECT_EQ(placed.error(), c.refusal);
    // A refusal leaves the App untouched: neither the hand-offs nor the command table may be
    // found, even though only one entry was missing.
    EXPECT_EQ(app.find<const Handoffs>(), nullptr) << c.refusal;
    EXPECT_EQ(app.find<const CommandTable>(), nullptr) << c.refusal;
  }
}

}  // namespace
}  // namespace velmo::core
