// The core's own commands: build information, device identity, opening a portal page in
// the browser, quitting, asking a backup to stop, the diagnostics and the computer.
#pragma once

#include <span>
#include <string_view>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo::core {

inline constexpr std::string_view device_id_file_name = "device-id";

// {appVersion, environment, label, serverOrigin, healthProtocol, apiVersion,
//  simulatorAvailable}; the origin's own error text when the built-in origin is refused.
CommandAnswer build_info_answer();

// {deviceId, deviceName, os, osVersion, architecture, appVersion, role, capabilities}. The
// identifier comes from "device-id" in the data folder, created ("VR-" + 32 upper-case
// hexadecimal digits) when the file is missing or blank.
CommandAnswer device_identity_answer(const App& app);

// True for "/" and for "/mon-velmo", "/admin" or "/pro" alone or followed by "/...", at
// most 250 bytes, without "//", made only of ASCII letters, digits, "/", "-" and "_".
bool is_portal_link_path(std::string_view path);
// Opens the server origin followed by `path` with the system's browser.
CommandAnswer open_portal_answer(const App& app, std::string_view path);

// Ends the current assistance locally and asks the event loop to end with code 0.
CommandAnswer quit_answer(const App& app);

// Asks a running backup to stop (the backup module keeps the request).
CommandAnswer backup_cancel_answer(const App& app);

// Command bodies, as the command table names them.
CommandAnswer dudadu_build_info(const CommandContext& context);
CommandAnswer get_device_identity(const CommandContext& context);
CommandAnswer dudadu_open_portal(const CommandContext& context);
CommandAnswer dudadu_quit(const CommandContext& context);
CommandAnswer dudadu_backup_cancel(const CommandContext& context);
CommandAnswer dudadu_diagnostics(const CommandContext& context);
CommandAnswer dudadu_computer_info(const CommandContext& context);

// The core's commands, in the order of the merged table.
std::span<const CommandSpec> commands();

// Hands the core's commands to start-up.
void register_module(ModuleRegistry& registry);

}  // namespace velmo::core
