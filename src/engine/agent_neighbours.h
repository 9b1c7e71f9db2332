// What the agent calls of computer care and of the guidance overlay beyond the core's
// hand-offs: the consent notices, the main window's attention, the status-bar tooltip and
// the guidance hand-off of the runtime loop. Those modules place their functions with
// provide_agent_neighbours; until they do, each entry does nothing, and a guide frame is
// never allowed (so the loop clears the guidance: the cautious answer).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/app.h"
#include "guidance/guide_frame.h"

namespace velmo::engine {

struct AgentNeighbours {
  // Computer care: drops the consent-request notices from the notice history.
  std::function<void(const core::App&)> clear_consent_notices = [](const core::App&) {};
  // Computer care: the main window no longer stays on top nor asks for attention.
  std::function<void(const core::App&)> clear_window_attention = [](const core::App&) {};
  // Computer care: the status-bar tooltip follows assistance_in_progress.
  std::function<void(const core::App&)> refresh_tray_tooltip = [](const core::App&) {};
  // Guidance: the frame's binding and limits allow it now.
  std::function<bool(const core::App&, const guidance::GuideFrame&)> guide_frame_allowed =
      [](const core::App&, const guidance::GuideFrame&) { return false; };
  // Guidance: shows the frame in the overlay.
  std::function<std::expected<void, std::string>(const core::App&, const guidance::GuideFrame&)>
      show_guidance_overlay = [](const core::App&, const guidance::GuideFrame&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Guide indisponible."));
  };
};

// Placed while the App is filled, before any thread reads it.
void provide_agent_neighbours(core::App& app, AgentNeighbours neighbours);
// The placed entries, or the defaults.
const AgentNeighbours& agent_neighbours(const core::App& app);

}  // namespace velmo::engine
