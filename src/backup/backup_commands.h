// The commands of the backup: its state, its settings, a run and its cancel; its scheduler
// and the facts the health snapshot shows.
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::backup {

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands, its hand-off and its set-up step to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::backup
