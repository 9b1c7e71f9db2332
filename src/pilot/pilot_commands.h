// The pilot module's command: the entry of a simulator that this build does not carry.
#pragma once

#include <span>

#include <asio/awaitable.hpp>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::pilot {

// Reads `action` and answers that the simulator is absent.
asio::awaitable<core::CommandAnswer> dudadu_pilot_action(const core::CommandContext& context);

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Hands the module's commands to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::pilot
