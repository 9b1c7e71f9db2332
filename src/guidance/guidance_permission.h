// When a guide frame may be shown: the binding check every frame passes before it is
// stored or shown and whenever it is read back, the loop that takes the overlay away as
// soon as its frame stops being allowed or its monitor goes, and the page's snapshot.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/command_table.h"
#include "guidance/guide_frame.h"

namespace velmo::guidance {

inline constexpr std::chrono::milliseconds guidance_overlay_period{100};

struct PeerTarget {
  std::string session_id;
  std::string monitor_id;
};

// The session and monitor a PEER frame must name now: capture allowed, a guidance
// capability granted and the control binding naming that session and a monitor.
std::optional<PeerTarget> peer_guidance_target(const core::App& app);

// The full check: structure and freshness, then the binding of the frame's mode. Called
// with no lock held.
bool guide_frame_allowed(const core::App& app, const GuideFrame& frame);

// One pass of the overlay loop: a stored frame whose main window, monitor or permission
// is gone is cleared.
asio::awaitable<void> check_shown_guidance(const core::App& app);

// The loop: a pass, then guidance_overlay_period, while a frame is stored; asleep
// otherwise until one is. Started by the set-up hook.
void start_guidance_overlay_task(const core::App& app);

core::CommandAnswer guidance_snapshot(const core::CommandContext& context);

}  // namespace velmo::guidance
