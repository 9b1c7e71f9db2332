#include "web_view/web_view_commands.h"

#include <array>

#include "core/pending_command.h"
#include "web_view/bounds.h"

namespace velmo::web_view {
namespace {

core::CommandAnswer read_web_open(const core::CommandContext& c) {
  return core::PendingCommand(c).text("path").record<Bounds>("bounds", read_bounds).answer();
}
core::CommandAnswer read_web_bounds(const core::CommandContext& c) {
  return core::PendingCommand(c).record<Bounds>("bounds", read_bounds).answer();
}
core::CommandAnswer read_web_action(const core::CommandContext& c) { return core::PendingCommand(c).text("action").answer(); }

constexpr std::array<core::CommandSpec, 6> table = {{
    {"dudadu_web_open", core::pending_async<read_web_open>},
    {"dudadu_web_reconnect", core::pending_async<core::pending_without_arguments>},
    {"dudadu_web_bounds", read_web_bounds},
    {"dudadu_web_hide", core::pending_without_arguments},
    {"dudadu_web_show", core::pending_without_arguments},
    {"dudadu_web_action", read_web_action},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::web_view
