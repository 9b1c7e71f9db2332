/*
 * Maps one command name to a handler that answers from the context's App, and hands that one-entry
 * table to the registry when the module is registered.
 */
#include "technical/technical_commands.h"

#include <array>

#include "technical/computer_info.h"

namespace velmo::technical {
namespace {

core::CommandAnswer dudadu_computer_info(const core::CommandContext& context) {
  return computer_info_answer(context.app);
}

constexpr std::array<core::CommandSpec, 1> table = {{
    {"dudadu_computer_info", dudadu_computer_info},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::technical
