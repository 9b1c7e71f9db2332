// What the modules hand in at start-up. Each module's registration (`register_module` in
// its <module>/<module>_commands.h) adds its command table, replaces the hand-offs it owns
// and puts the set-up steps it owns (its loops, the care-state load) in the step table:
//
//   void register_module(core::ModuleRegistry& registry) {
//     registry.add_commands(commands());
//     registry.handoffs.send_notification = send_notification;
//     registry.setup_steps.load_health_state = load_health_state;
//   }
//
// Start-up then places the result in the App with place_modules; nothing in core names a
// module.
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
  SetupSteps setup_steps = default_setup_steps();
};

// Merges the command tables into the 51 in their fixed order and places the merged table,
// the hand-offs and the set-up steps in `app`. The merge's refusal (a missing, unknown or
// repeated name) is answered and nothing is placed.
std::expected<void, std::string> place_modules(App& app, const ModuleRegistry& registry);

}  // namespace velmo::core
