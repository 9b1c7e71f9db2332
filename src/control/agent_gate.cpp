/*
 * Passes both questions on to the AgentGate found in the App; an absent gate, or one whose
 * function is empty, gives a refusal instead of a call through an empty std::function.
 */
#include "control/agent_gate.h"

namespace velmo::control {

std::expected<std::string, std::string> authorize_capture(const core::App& app) {
  const auto* gate = app.find<const AgentGate>();
  if (gate == nullptr || !gate->authorize_capture) return std::unexpected(std::string(agent_gate_missing_text));
  return gate->authorize_capture(app);
}

bool capability_authorized(const core::App& app, std::string_view key) {
  const auto* gate = app.find<const AgentGate>();
  if (gate == nullptr || !gate->capability_authorized) return false;
  return gate->capability_authorized(app, key);
}

}  // namespace velmo::control
