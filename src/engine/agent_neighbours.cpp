/*
 * Stores the agent's outside calls in the App as one constant shared object, and falls back to a
 * single process-wide default set when none was placed.
 */
#include "engine/agent_neighbours.h"

#include <memory>
#include <utility>

namespace velmo::engine {

void provide_agent_neighbours(core::App& app, AgentNeighbours neighbours) {
  app.provide<const AgentNeighbours>(std::make_shared<const AgentNeighbours>(std::move(neighbours)));
}

const AgentNeighbours& agent_neighbours(const core::App& app) {
  static const AgentNeighbours defaults;
  const auto* placed = app.find<const AgentNeighbours>();
  return placed != nullptr ? *placed : defaults;
}

}  // namespace velmo::engine
