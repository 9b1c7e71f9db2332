/*
 * Gathers what each module registers and either places it in the App or builds the merged command
 * table from it. Both routes start from a fresh collect_modules, and a set that does not fit ends
 * the start instead of returning an error.
 */
#include "modules.h"

#include <source_location>
#include <string>

#include "auth/auth_commands.h"
#include "backup/backup_commands.h"
#include "control/control_commands.h"
#include "core/core_commands.h"
#include "core/start_failure.h"
#include "engine/engine_commands.h"
#include "guidance/guidance_commands.h"
#include "health/health_commands.h"
#include "pilot/pilot_commands.h"
#include "technical/technical_commands.h"
#include "updates/updates_commands.h"
#include "web_view/web_view_commands.h"

namespace velmo {
namespace {

// The default argument is evaluated at the call, so `where` names the caller's place and not this
// helper. `app` is null when the command table is built without an App.
[[noreturn]] void modules_do_not_fit(const core::App* app, const std::string& problem,
                                     std::source_location where = std::source_location::current()) {
  core::fail_start(app, "the modules do not fit: " + problem, where);
}

}  // namespace

core::ModuleRegistry collect_modules() {
  core::ModuleRegistry registry;
  core::register_module(registry);
  technical::register_module(registry);
  auth::register_module(registry);
  web_view::register_module(registry);
  control::register_module(registry);
  pilot::register_module(registry);
  guidance::register_module(registry);
  engine::register_module(registry);
  updates::register_module(registry);
  health::register_module(registry);
  backup::register_module(registry);
  return registry;
}

std::span<const core::CommandSpec> command_table() {
  // Built on the first call, once even if threads race for it, and kept until the program ends, so
  // the returned span stays valid.
  static const core::CommandTable merged = [] {
    auto table = core::merge_command_tables(collect_modules().command_tables);
    // Does not return, so the line below only ever moves out a table that exists.
    if (!table) modules_do_not_fit(nullptr, table.error());
    return std::move(*table);
  }();
  return merged.commands();
}

void register_modules(core::App& app) {
  if (auto placed = core::place_modules(app, collect_modules()); !placed) modules_do_not_fit(&app, placed.error());
}

}  // namespace velmo
