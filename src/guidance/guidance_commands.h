// The commands of the technician's guidance: the current frame and the frames the page
// hands over.
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::guidance {

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::guidance
