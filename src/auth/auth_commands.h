// The commands of the account: the sign-in snapshot, sign-in, refresh, sign-out, the
// resource proxy, association and space switching (the last ones not yet available).
#pragma once

#include <span>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::auth {

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::auth
