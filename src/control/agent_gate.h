// The agent's answers that remote control and guidance act on: the capture gate (the
// identifier of the ACTIVE session that may be captured now, or the French text saying
// why not) and the session's capabilities. The agent places its own in the App; without
// one every question is refused, so nothing is ever injected or drawn by mistake.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/app.h"

namespace velmo::control {

struct AgentGate {
  std::function<std::expected<std::string, std::string>(const core::App&)> authorize_capture;
  std::function<bool(const core::App&, std::string_view key)> capability_authorized;
};

// What the gate answers while no agent gate is placed.
inline constexpr std::string_view agent_gate_missing_text = "État Velmo indisponible.";

// Through the AgentGate placed in `app`; called with no lock held.
std::expected<std::string, std::string> authorize_capture(const core::App& app);
bool capability_authorized(const core::App& app, std::string_view key);

}  // namespace velmo::control
