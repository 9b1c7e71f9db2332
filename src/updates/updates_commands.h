// The update module's commands (the snapshot the page polls, the check, the installation)
// and its registration: the relaunch record's hidden flag goes in core's hand-offs, the
// automatic updates in the set-up steps.
#pragma once

#include <span>

#include <asio/awaitable.hpp>

#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::updates {

// Asynchronous: the installation; its refusal or failure text once it has ended, no answer
// at all when the program restarts into the new version. Reads only `context.app`.
asio::awaitable<core::CommandAnswer> dudadu_update_install(const core::CommandContext& context);

// Asynchronous: one check; the snapshot at its end or a French text. Reads only
// `context.app`, when it starts.
asio::awaitable<core::CommandAnswer> dudadu_update_check(const core::CommandContext& context);

// The module's commands, in the order of the merged table.
std::span<const core::CommandSpec> commands();

// Starts a check on the App's runtime and returns at once; its answer is not used (the
// status-bar menu's entry). Any thread.
void start_update_check(const core::App& app);

// Hands the module's commands, hand-offs and set-up step to start-up.
void register_module(core::ModuleRegistry& registry);

}  // namespace velmo::updates
