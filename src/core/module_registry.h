// What the modules hand in at start-up: each module's registration (`register_module` in
// its <module>_commands.h) adds its command table here. Start-up then places the result in
// the App with place_modules; nothing in core names a module.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/command_table.h"

namespace velmo::core {

struct ModuleRegistry {
  void add_commands(std::span<const CommandSpec> table) { command_tables.push_back(table); }

  std::vector<std::span<const CommandSpec>> command_tables;
};

// Merges the command tables into the 51 in their fixed order and places the merged table
// in `app`. The merge's refusal (a missing, unknown or repeated name) is answered and
// nothing is placed.
std::expected<void, std::string> place_modules(App& app, const ModuleRegistry& registry);

}  // namespace velmo::core
