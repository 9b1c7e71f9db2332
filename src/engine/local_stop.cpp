/*
 * Carries out a stop or a privacy pause asked for on this computer, and holds the teardown of
 * capture, control and guidance. A stop goes from memory to disk to teardown: the session id and
 * the pause are set first, then the marker is written, then everything is torn down. The runtime,
 * stopped-id and pause locks are each taken in a scope of their own, so none is held while the
 * next is taken.
 */
#include "engine/local_stop.h"

#include <optional>

#include "common/failure.h"
#include "control/control_release.h"
#include "core/data_folder.h"
#include "engine/local_stop_marker.h"
#include "core/handoffs.h"
#include "engine/capture_policy.h"
#include "engine/engine_texts.h"
#include "engine/remote_runtime_state.h"
#include "engine/screen_capture_state.h"
#include "guidance/guidance_overlay.h"

namespace velmo::engine {

std::expected<RuntimeSnapshot, std::string> stop_assistance_locally(const core::App& app) {
  std::string session_id;
  {
    // The id is copied out because the record can change as soon as this lock is released; the
    // stop then applies to the session seen here.
    auto runtime = remote_runtime_state(app).lock();
    if (!runtime) return Failure(state_unavailable_text);
    if (!runtime->session) return Failure(no_assistance_to_stop_text);
    session_id = runtime->session->id;
  }
  auto& policy = capture_policy_state(app);
  {
    auto stopped = policy.stopped_session_id.lock();
    if (!stopped) return Failure(stop_unavailable_text);
    *stopped = session_id;
  }
  {
    auto paused = policy.capture_paused.lock();
    if (!paused) return Failure(state_unavailable_text);
    *paused = true;
  }
  const auto folder = core::app_data_folder(app);
  if (!folder) return Failure(folder.error());
  // The teardown runs whether or not the marker could be kept.
  const bool kept = engine::write_local_stop_marker(*folder, session_id);
  stop_screen_capture(app);
  const core::Handoffs& up = core::handoffs(app);
  up.clear_consent_notices(app);
  up.clear_window_attention(app);
  if (!kept) return Failure(stop_not_kept_text);
  return remote_runtime_snapshot(app);
}

void stop_local_session_on_quit(const core::App& app) {
  (void)stop_assistance_locally(app);  // no session, a poisoned lock or no marker: quit all the same
  stop_screen_capture(app);
}

std::expected<RuntimeSnapshot, std::string> set_capture_paused(const core::App& app, bool paused) {
  std::optional<AgentRemoteSession> session;
  {
    auto runtime = remote_runtime_state(app).lock();
    if (!runtime) return Failure(state_unavailable_text);
    session = runtime->session;
  }
  if (!is_agent_role(app) || !session || session->status != "ACTIVE") return Failure(no_active_agent_session_text);
  auto& policy = capture_policy_state(app);
  // Only resuming needs this test: pausing a stopped session changes nothing for the worse, while
  // lifting the pause would undo the stop for that same id.
  if (!paused) {
    auto stopped = policy.stopped_session_id.lock();
    if (!stopped) return Failure(state_unavailable_text);
    if (*stopped == session->id) return Failure(stopped_cannot_resume_text);
  }
  {
    auto pause = policy.capture_paused.lock();
    if (!pause) return Failure(state_unavailable_text);
    *pause = paused;
  }
  // Runs in both directions, so a resumed session also starts from an emptied capture state, with
  // control released and guidance cleared.
  stop_screen_capture(app);
  return remote_runtime_snapshot(app);
}

void reset_remote_states(const core::App& app) {
  stop_screen_capture(app);
  if (auto record = remote_runtime_state(app).lock()) {
    record->session.reset();
    record->server_connected = false;
    record->transport_enabled = false;
  }
}

void stop_screen_capture(const core::App& app) {
  control::reset_control_state(app);
  guidance::clear_guidance(app);
  if (auto capture = screen_capture_state(app).lock()) *capture = ScreenCaptureRecord{};
}

}  // namespace velmo::engine
