// The command of the computer's technical facts: dudadu_computer_info.
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::technical {

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::technical
