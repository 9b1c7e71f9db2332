// The commands of the backup: its state, its settings and a run; its scheduler.
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::backup {

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::backup
