// The guidance overlay's state: the frame it shows and the newest frame accepted for
// showing, each behind its own lock (taken alone, never together).
#pragma once

#include <optional>

#include "common/guarded.h"
#include "core/app.h"
#include "core/periodic_loop.h"
#include "guidance/guide_frame.h"

namespace velmo::guidance {

class GuidanceState {
 public:
  Guarded<std::optional<GuideFrame>> frame;
  // Never cleared: a cleared frame is not shown again when a later heartbeat repeats it.
  Guarded<std::optional<GuideFrameKey>> last_shown;
  // The overlay's loop, woken when a frame is stored.
  core::PeriodicLoop overlay_loop;
};

inline GuidanceState& guidance_state(const core::App& app) { return app.get<GuidanceState>(); }

}  // namespace velmo::guidance
