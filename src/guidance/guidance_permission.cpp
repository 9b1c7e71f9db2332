/*
 * Decides whether a guide frame may be on screen and keeps asking while one is.
 * guide_frame_allowed is the single test, used by the overlay loop and by the page's snapshot; it
 * joins the frame's own validity with the current session, grants and control binding. A stored
 * frame that fails it is removed through clear_guidance. Locks are held just long enough to copy,
 * because the test takes others.
 */
#include "guidance/guidance_permission.h"

#include "common/failure.h"
#include "core/handoffs.h"
#include "control/control_state.h"
#include "core/app_clock.h"
#include "core/main_window.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "guidance/guidance_overlay.h"
#include "guidance/guidance_state.h"
#include "control/monitor_id.h"
#include "platform/web_view.h"

namespace velmo::guidance {
namespace {

bool guide_grant_matches(const core::App& app, const GuideFrame& frame) {
  return core::handoffs(app).guidance_grant_consented(app, frame.grant_id);
}

}  // namespace

std::optional<PeerTarget> peer_guidance_target(const core::App& app) {
  auto session = core::handoffs(app).authorize_capture(app);
  if (!session) return std::nullopt;
  // Either capability is enough; the frame is turned away only when both are missing.
  if (!core::handoffs(app).capability_authorized(app, "POINTER_GUIDANCE") &&
      !core::handoffs(app).capability_authorized(app, "ANNOTATIONS")) {
    return std::nullopt;
  }
  auto record = control::control_state(app).lock();
  // A control record still bound to another session, or with no monitor chosen, gives no target,
  // and so no PEER frame passes.
  if (!record || record->session_id != *session || !record->monitor_id) return std::nullopt;
  return PeerTarget{std::move(*session), *record->monitor_id};
}

bool guide_frame_allowed(const core::App& app, const GuideFrame& frame) {
  if (!guide_frame_valid(frame, core::now_ms(app))) return false;
  if (frame.mode == "PEER") {
    const auto target = peer_guidance_target(app);
    return target && target->session_id == frame.session_id && target->monitor_id == frame.monitor_id;
  }
  // Only GUIDE reaches this point, as guide_frame_valid refuses other modes. It needs the same
  // session and a consented grant, not the control binding.
  const auto session = core::handoffs(app).authorize_capture(app);
  if (!session || *session != frame.session_id) return false;
  return guide_grant_matches(app, frame);
}

asio::awaitable<void> check_shown_guidance(const core::App& app) {
  std::optional<GuideFrame> frame;
  {
    auto stored = guidance_state(app).frame.lock();
    if (!stored) co_return;
    // Works on a copy so that the lock is not held across the co_await below.
    frame = *stored;
  }
  if (!frame) co_return;
  auto* host = app.find<platform::WebViewHost>();
  const std::string main_label(core::main_window_label);
  if (host == nullptr || !host->exists(main_label)) {
    clear_guidance(app);
    co_return;
  }
  auto list = [host, main_label] { return host->available_monitors(main_label); };
  const auto monitors = co_await core::runtime_for(app).blocking(std::move(list));
  // Monitors that cannot be listed count as gone: the overlay is taken away rather than left
  // unchecked.
  if (!monitors) {
    clear_guidance(app);
    co_return;
  }
  const bool monitor_present = std::ranges::any_of(
      *monitors, [&](const platform::Monitor& monitor) { return control::monitor_id(monitor) == frame->monitor_id; });
  // The test includes expiry, so the loop also removes stale frames: one expiring 10 ms after a
  // pass goes at the next, about 100 ms later.
  if (!monitor_present || !guide_frame_allowed(app, *frame)) clear_guidance(app);
}

void start_guidance_overlay_task(const core::App& app) {
  // With no frame shown there is nothing to take away: the loop sleeps until a frame is
  // stored (show_guidance_overlay wakes it).
  core::LoopPass pass = [&app]() -> asio::awaitable<core::LoopNext> {
    co_await check_shown_guidance(app);
    bool shown = false;
    // Read again because the check may have just cleared the frame. A lock that cannot be had also
    // leaves the loop asleep until woken.
    if (auto stored = guidance_state(app).frame.lock()) shown = stored->has_value();
    co_return shown ? core::LoopNext::after(guidance_overlay_period) : core::LoopNext::when_woken();
  };
  guidance_state(app).overlay_loop.start(app, std::move(pass));
}

core::CommandAnswer guidance_snapshot(const core::CommandContext& context) {
  const core::App& app = context.app;
  std::optional<GuideFrame> frame;
  {
    auto stored = guidance_state(app).frame.lock();
    if (!stored) return Failure(guide_unavailable_text);
    frame = *stored;
  }
  if (!frame) return Json(nullptr);
  // Tested again at reading time, since a frame can expire between two loop passes; the page then
  // gets null, as when none is stored.
  if (guide_frame_allowed(app, *frame)) return guide_frame_json(*frame);
  clear_guidance(app);
  return Json(nullptr);
}

}  // namespace velmo::guidance
