// The eleven managed states: placement order and initial values.
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "control/control_state.h"
#include "core/app.h"
#include "core/diagnostics.h"
#include "core/main_window.h"
#include "managed_states.h"
#include "engine/capture_policy.h"
#include "engine/remote_runtime_state.h"
#include "engine/screen_capture_state.h"
#include "guidance/guidance_state.h"
#include "health/health_state.h"
#include "pilot/pilot_state.h"
#include "updates/update_state.h"
#include "web_view/web_view_state.h"

namespace velmo {
namespace {

// Compares the order recorded by the App with the list the program publishes. The sizes are
// asserted first because the loop indexes both lists. Since the two could change together,
// positions 0, 2 and 10 are also pinned by type, and position 10 is the last of the eleven.
TEST(ManagedStatesTest, AreElevenPlacedInTheirFixedOrder) {
  core::App app;
  velmo::place_managed_states(app);
  const auto order = app.placement_order();
  const auto expected = velmo::managed_state_types();
  ASSERT_EQ(order.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(order[i], expected[i]) << i;
  EXPECT_EQ(expected[0], std::type_index(typeid(updates::State)));
  EXPECT_EQ(expected[2], std::type_index(typeid(core::Diagnostics)));
  EXPECT_EQ(expected[10], std::type_index(typeid(engine::ScreenCaptureState)));
}

// Works on an App that has only the managed states, with no clock, paths or runtime, so these
// values come from the states alone.
TEST(ManagedStatesTest, StartWithTheirInitialValues) {
  core::App app;
  velmo::place_managed_states(app);

  auto& updates = updates::update_state(app);
  {
    // The block ends the guard's life, so the lock is released before the next state is looked at.
    // The same pattern is used below wherever several fields are read under one lock.
    auto record = updates.record.lock();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "");
    // One condition covers four fields: the expectation fails as soon as one of them is set.
    EXPECT_FALSE(record->last_check_at_ms || record->version || record->error || record->pending_update);
  }
  EXPECT_FALSE(updates.checking.load());

  auto& health = health::health_state(app);
  // Comparing with a default-constructed value would still pass if a default changed. The JSON
  // text below pins the actual defaults, such as the 300 second interval, along with key names and
  // order.
  EXPECT_EQ(*health.preferences.lock(), health::Preferences{});
  EXPECT_EQ(to_json_text(health::preferences_to_json(*health.preferences.lock())),
            R"({"version":1,"autostart":true,"assistanceNotifications":true,"healthNotifications":true,)"
            R"("updateNotifications":true,"informationNotifications":true,"automaticUpdates":true,)"
            R"("healthSharingEnabled":true,"notificationsEnabled":true,"collectionIntervalSeconds":300,)"
            R"("backupReminderSnoozedUntilMs":0})");
  EXPECT_TRUE(health.center.lock()->entries.empty());
  EXPECT_FALSE(core::tray_available(app));
  EXPECT_FALSE(health.status.lock()->health.has_value());
  EXPECT_EQ(health.preferences_generation.load(), 0u);

  EXPECT_TRUE(app.get<core::Diagnostics>().records.lock()->empty());
  // Checks only that the state is placed; its contents are not looked at.
  EXPECT_NE(app.find<pilot::PilotState>(), nullptr);

  {
    auto auth = auth::auth_state(app).lock();
    EXPECT_FALSE(auth->signed_in || auth->connected || auth->pending);
    EXPECT_FALSE(auth->error || auth->profile || auth->session || auth->login_cancel);
    EXPECT_EQ(auth->generation, 0u);
  }
  EXPECT_FALSE(guidance::guidance_state(app).frame.lock()->has_value());
  EXPECT_FALSE(guidance::guidance_state(app).last_shown.lock()->has_value());
  {
    auto control = control::control_state(app).lock();
    EXPECT_FALSE(control->control || control->session_id || control->shared_monitor || control->paused_until);
    EXPECT_EQ(control->rate_count, 0u);
  }
  // Each guard here is a temporary that is gone at the end of its statement, so the next line can
  // lock the same state again.
  EXPECT_FALSE(web_view::web_view_state(app).lock()->last_path.has_value());
  EXPECT_FALSE(web_view::web_view_state(app).lock()->web_signed_in);

  auto& policy = engine::capture_policy_state(app);
  EXPECT_EQ(*policy.role.lock(), "agent");
  EXPECT_FALSE(*policy.capture_paused.lock());
  EXPECT_FALSE(policy.stopped_session_id.lock()->has_value());

  {
    auto runtime = engine::remote_runtime_state(app).lock();
    EXPECT_FALSE(runtime->session || runtime->last_heartbeat_at || runtime->last_error);
    EXPECT_FALSE(runtime->server_connected || runtime->transport_enabled);
  }
  EXPECT_FALSE(engine::screen_capture_state(app).lock()->active);
  EXPECT_FALSE(engine::screen_capture_state(app).lock()->session_id.has_value());
}

}  // namespace
}  // namespace velmo
