// The program's modules and how they come together: each module hands in its commands
// (and its hand-offs and set-up steps) through its register_module; start-up places the
// result in the App. This is the one place that names every module.
#pragma once

#include <span>

#include "core/app.h"
#include "core/command_table.h"

namespace velmo {

// The 51 commands of every module, merged in their fixed order (built once).
std::span<const core::CommandSpec> command_table();

// Places the merged command table, the hand-offs and the set-up steps in `app`. A module
// table that misses, repeats or adds a name is a programming error: the start fails
// (core/start_failure.h) naming the command.
void register_modules(core::App& app);

}  // namespace velmo
