// What the modules hand in at start-up. Each module's registration (`register_module` in
// its <module>/<module>_commands.h) adds its command table, fills the hand-offs it owns
// (core/handoffs.h: the calls other modules make up the layers) and the set-up steps it
// owns (its loops, the care-state load):
//
//   void register_module(core::ModuleRegistry& registry) {
//     registry.add_commands(commands());
//     registry.handoffs.send_notification = send_notification;
//     registry.setup_steps.load_health_state = load_health_state;
//   }
//
// Start-up then places the result in the App with place_modules, which refuses a command
// table that does not fit and any hand-off or set-up step left empty; nothing in core
// names a module.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/command_table.h"
#include "core/handoffs.h"
#include "core/setup_hook.h"

namespace velmo::core {

struct ModuleRegistry {
  void add_commands(std::span<const CommandSpec> table) { command_tables.push_back(table); }

  std::vector<std::span<const CommandSpec>> command_tables;
  Handoffs handoffs;
  SetupSteps setup_steps = core_setup_steps();
};

// Merges the command tables into the 51 in their fixed order and places the merged table,
// the hand-offs and the set-up steps in `app`. The merge's refusal (a missing, unknown or
// repeated name), or the first hand-off or set-up step left empty ("hand-off `name` is
// not filled", "set-up step `name` is not filled"), is answered and nothing is placed.
std::expected<void, std::string> place_modules(App& app, const ModuleRegistry& registry);

}  // namespace velmo::core
