// The commands of computer care: the health, preferences and notice snapshots, and the
// preferences, notices, storage and speed test commands.
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::health {

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::health
