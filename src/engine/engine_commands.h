// The commands of the agent: device identity, enrolment, the runtime snapshot, local stop
// and pause, the role and the two video diagnostics (which this platform does not offer).
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"
#include "engine/engine_texts.h"

namespace velmo::engine {

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands, its hand-offs and its set-up steps to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::engine
