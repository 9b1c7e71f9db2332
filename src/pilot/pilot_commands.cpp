/*
 * Registers the module's single command, which checks its argument and then answers with a fixed
 * error.
 */
#include "pilot/pilot_commands.h"

#include <array>
#include <string>

#include "common/failure.h"
#include "core/arguments.h"
#include "pilot/pilot_texts.h"

namespace velmo::pilot {
namespace {

constexpr std::array<core::CommandSpec, 1> table = {{
    {"dudadu_pilot_action", dudadu_pilot_action},
}};

}  // namespace

asio::awaitable<core::CommandAnswer> dudadu_pilot_action(const core::CommandContext& context) {
  // Read first, so a call with a missing or unusable `action` gets the argument error rather than
  // the simulator text.
  auto action = core::Arguments(context.name, context.args).text("action");
  if (!action) co_return std::unexpected(action.error());
  co_return Failure(simulator_absent_text);
}

// The span points at a constant table that lasts as long as the program.
std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::pilot
