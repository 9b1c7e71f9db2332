// The user's privacy pause, the agent's role and the session stopped on this computer:
// three locks, each taken alone.
#pragma once

#include <optional>
#include <string>

#include "common/guarded.h"
#include "core/app.h"

namespace velmo::engine {

class CapturePolicy {
 public:
  // While true no capture, input or guidance is allowed; never stored.
  Guarded<bool> capture_paused{false};
  // Only "agent" is ever held in this build.
  Guarded<std::string> role{std::string("agent")};
  // The session the user stopped here; replaced by the next local stop, never cleared.
  Guarded<std::optional<std::string>> stopped_session_id;
  // A stop whose marker was found damaged at start: its session is not known, so the
  // first session the server reports is taken as the stopped one.
  Guarded<bool> stop_of_unknown_session{false};
};

inline CapturePolicy& capture_policy_state(const core::App& app) { return app.get<CapturePolicy>(); }

}  // namespace velmo::engine
