// A remote assistance in full swing, for the account operations that must end it: an
// ACTIVE session with its heartbeat, remote control granted, a guide frame, a capture
// running, and the provider's notices beside a local one.
#pragma once

#include <gtest/gtest.h>

#include "control/control_state.h"
#include "core/app.h"
#include "engine/remote_runtime_state.h"
#include "engine/screen_capture_state.h"
#include "guidance/guidance_state.h"
#include "health/health_state.h"

namespace velmo::account_test {

inline void start_running_assistance(const core::App& app) {
  {
    auto runtime_record = engine::remote_runtime_state(app).lock();
    runtime_record->session = engine::AgentRemoteSession{.id = "s1", .status = "ACTIVE"};
    runtime_record->server_connected = true;
    runtime_record->transport_enabled = true;
    runtime_record->last_heartbeat_at = "123";
  }
  {
    auto control = control::control_state(app).lock();
    control->control = true;
    control->session_id = "s1";
  }
  *guidance::guidance_state(app).frame.lock() = guidance::GuideFrame{.session_id = "s1", .mode = "GUIDE"};
  *engine::screen_capture_state(app).lock() = engine::ScreenCaptureRecord{.session_id = "s1", .active = true};
  auto center = health::health_state(app).center.lock();
  center->entries.push_back(health::Notice{.id = "a", .title = "feed", .backend_id = "b1"});
  center->entries.push_back(health::Notice{.id = "b", .title = "local"});
}

// Control, guidance and capture are gone, the remote session forgotten.
inline void expect_remote_states_torn_down(const core::App& app) {
  {
    auto runtime_record = engine::remote_runtime_state(app).lock();
    EXPECT_FALSE(runtime_record->session.has_value());
    EXPECT_FALSE(runtime_record->server_connected);
    EXPECT_FALSE(runtime_record->transport_enabled);
  }
  {
    auto control = control::control_state(app).lock();
    EXPECT_FALSE(control->control);
    EXPECT_FALSE(control->session_id.has_value());
  }
  EXPECT_FALSE(guidance::guidance_state(app).frame.lock()->has_value());
  const auto capture = *engine::screen_capture_state(app).lock();
  EXPECT_FALSE(capture.active);
  EXPECT_FALSE(capture.session_id.has_value());
}

// Only the local notice is left.
inline void expect_provider_notices_purged(const core::App& app) {
  auto center = health::health_state(app).center.lock();
  ASSERT_EQ(center->entries.size(), 1u);
  EXPECT_EQ(center->entries[0].title, "local");
}

}  // namespace velmo::account_test
