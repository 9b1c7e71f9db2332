// The page's view of the agent: a copy of the runtime record with the pause flag and
// whether the session is the one stopped on this computer.
#pragma once

#include <expected>
#include <string>

#include "core/app.h"
#include "core/command_table.h"
#include "engine/remote_runtime_state.h"

namespace velmo::engine {

struct RuntimeSnapshot {
  RuntimeRecord record;
  bool capture_paused = false;
  bool locally_stopped = false;
};

// The role lock holds exactly "agent"; false when the lock is poisoned.
bool is_agent_role(const core::App& app);

// Takes the three locks one after the other, never together. "État Velmo Remote
// indisponible." for the runtime record, "État indisponible." for the pause flag and the
// stopped session.
std::expected<RuntimeSnapshot, std::string> remote_runtime_snapshot(const core::App& app);

// {serverConnected, lastHeartbeatAt, transportEnabled, session, lastError, capturePaused,
// locallyStopped}, in that order.
Json runtime_snapshot_json(const RuntimeSnapshot& snapshot);
core::CommandAnswer write_runtime_snapshot(const std::expected<RuntimeSnapshot, std::string>& snapshot);

}  // namespace velmo::engine
