// The guidance overlay window: what core and the agent's teardown need of it so far.
#pragma once

#include <string_view>

#include "core/app.h"

namespace velmo::guidance {

inline constexpr std::string_view guidance_overlay_label = "guidance-overlay";
inline constexpr std::string_view guidance_event = "velmo-guidance";

// Removes the current guide frame, sends the overlay the event with null and hides it
// (when the overlay window exists).
void clear_guidance(const core::App& app);

}  // namespace velmo::guidance
