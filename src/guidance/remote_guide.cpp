/*
 * Turns one batch of drawing items into a frame and shows it in the overlay, or clears the overlay
 * when the batch is empty. The order matters: read the items, find the target, reserve a sequence
 * number under the `last_shown` lock, then build, check and show the frame. The lock is released
 * before the check and the await, so the stored key tells which number was given out, not that its
 * frame was shown.
 */
#include "guidance/remote_guide.h"

#include <limits>
#include <string>

#include "common/failure.h"
#include "core/app_clock.h"
#include "core/arguments.h"
#include "guidance/guidance_overlay.h"
#include "guidance/guidance_permission.h"
#include "guidance/guidance_state.h"
#include "guidance/guidance_texts.h"

namespace velmo::guidance {
namespace {

// Stops at the largest value instead of wrapping, because a wrapped sum would be an expiry long
// past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

asio::awaitable<core::CommandAnswer> remote_guide(const core::CommandContext& context) {
  const core::App& app = context.app;
  auto items = core::Arguments(context.name, context.args).record<std::vector<GuideItem>>("items", read_guide_items);
  if (!items) co_return Failure(items.error());

  const auto target = peer_guidance_target(app);
  if (!target) co_return Failure(share_whole_screen_text);
  std::uint64_t sequence = 1;
  {
    auto last = guidance_state(app).last_shown.lock();
    if (!last) co_return Failure(guide_unavailable_text);
    // Counting goes on only within the same session and the peer grant: after a stored 7 comes 8,
    // while another session starts again at 1.
    if (*last && (*last)->session_id == target->session_id && (*last)->grant_id == peer_grant_id) {
      sequence = (*last)->sequence + 1;
    }
    // Taken before the frame is checked: a refused frame still uses its number up.
    *last = GuideFrameKey{target->session_id, std::string(peer_grant_id), sequence};
  }
  GuideFrame frame;
  frame.session_id = target->session_id;
  frame.grant_id = peer_grant_id;
  frame.monitor_id = target->monitor_id;
  frame.mode = "PEER";
  frame.consent_recorded = true;
  frame.sequence = sequence;
  frame.expires_at_ms = saturating_add(core::now_ms(app), peer_frame_lifetime_ms);
  frame.items = std::move(*items);
  if (!guide_frame_allowed(app, frame)) co_return Failure(frame_refused_text);
  // An empty batch must pass the same check before it may clear the overlay.
  if (frame.items.empty()) {
    clear_guidance(app);
    co_return Json(nullptr);
  }
  auto shown = co_await show_guidance_overlay(app, std::move(frame));
  if (!shown) co_return Failure(std::move(shown.error()));
  co_return Json(nullptr);
}

}  // namespace velmo::guidance
