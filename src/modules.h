// The program's modules and how they come together: each module hands in its commands,
// the hand-offs it owns (the calls up the layers, core/handoffs.h) and its set-up steps
// through its register_module; start-up places the result in the App. This is the one
// place that names every module, in the order of the layers.
#pragma once

#include <span>

#include "core/app.h"
#include "core/command_table.h"
#include "core/module_registry.h"

namespace velmo {

// The 51 commands of every module, merged in their fixed order (built once).
std::span<const core::CommandSpec> command_table();

// What every module hands in, before the check.
core::ModuleRegistry collect_modules();

// Places the merged command table, the hand-offs and the set-up steps in `app`. A module
// table that misses, repeats or adds a name, or a hand-off or set-up step left empty, is a
// programming error: the start fails (core/start_failure.h) naming the command or entry.
void register_modules(core::App& app);

}  // namespace velmo
