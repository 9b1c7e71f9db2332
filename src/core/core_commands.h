// The core's own commands: build information, opening a portal page in the browser,
// quitting and the diagnostics.
#pragma once

#include <span>
#include <string_view>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::core {

// {appVersion, environment, label, serverOrigin, healthProtocol, apiVersion,
//  simulatorAvailable}; the origin's own error text when the built-in origin is refused.
CommandAnswer build_info_answer();

// True for "/" and for "/mon-velmo", "/admin" or "/pro" alone or followed by "/...", at
// most 250 bytes, without "//", made only of ASCII letters, digits, "/", "-" and "_".
bool is_portal_link_path(std::string_view path);
// Opens the server origin followed by `path` with the system's browser.
CommandAnswer open_portal_answer(const App& app, std::string_view path);

// Ends the current assistance locally and asks the event loop to end with code 0.
CommandAnswer quit_answer(const App& app);

// Command bodies, as the command table names them.
CommandAnswer dudadu_build_info(const CommandContext& context);
CommandAnswer dudadu_open_portal(const CommandContext& context);
CommandAnswer dudadu_quit(const CommandContext& context);
CommandAnswer dudadu_diagnostics(const CommandContext& context);

// The core's commands, in the order of the merged table.
std::span<const CommandSpec> commands();

// Hands the core's commands to start-up.
void register_module(ModuleRegistry& registry);

}  // namespace velmo::core
