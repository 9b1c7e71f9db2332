/*
 * Connects the module to the core through a fixed table of command names and handlers, one
 * hand-off and one set-up step.
 */
#include "control/control_commands.h"

#include <array>

#include "control/control_banner.h"
#include "control/control_release.h"
#include "control/remote_input.h"
#include "control/share_binding.h"

namespace velmo::control {
namespace {

// The row count is part of the type: an extra row does not compile, while a removed row needs the
// count lowered, or a value-initialized entry remains.
constexpr std::array<core::CommandSpec, 6> table = {{
    {"remote_attention", remote_attention},
    {"remote_control_status", remote_control_status},
    {"remote_control_release", remote_control_release},
    {"remote_control_consent", remote_control_consent},
    {"remote_input", remote_input},
    {"remote_share_state", remote_share_state},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.release_remote_control = release_remote_control_within;
  registry.setup_steps.start_control_banner_task = start_control_banner_task;
}

}  // namespace velmo::control
