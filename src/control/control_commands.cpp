#include "control/control_commands.h"

#include <array>

#include "control/control_release.h"
#include "control/input_event.h"
#include "core/pending_command.h"

namespace velmo::control {
namespace {

core::CommandAnswer read_attention(const core::CommandContext& c) { return core::PendingCommand(c).boolean("on").answer(); }
core::CommandAnswer read_control_consent(const core::CommandContext& c) {
  return core::PendingCommand(c).boolean("granted").answer();
}
core::CommandAnswer read_input(const core::CommandContext& c) {
  return core::PendingCommand(c).record<InputEvent>("event", read_input_event).answer();
}
core::CommandAnswer read_share_state(const core::CommandContext& c) {
  return core::PendingCommand(c).boolean("active").optional_u32("width").optional_u32("height").boolean("wholeScreen").answer();
}

constexpr std::array<core::CommandSpec, 6> table = {{
    {"remote_attention", core::pending_async<read_attention>},
    {"remote_control_status", core::pending_async<core::pending_without_arguments>},
    {"remote_control_release", core::pending_async<core::pending_without_arguments>},
    {"remote_control_consent", core::pending_async<read_control_consent>},
    {"remote_input", core::pending_async<read_input>},
    {"remote_share_state", core::pending_async<read_share_state>},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.release_pressed_buttons = release_pressed_buttons;
}

}  // namespace velmo::control
