/*
 * Connects the guidance functions to the rest of the program: the command table, the clearing
 * handoff and the start of the overlay loop.
 */
#include "guidance/guidance_commands.h"

#include <array>

#include "guidance/guidance_overlay.h"
#include "guidance/guidance_permission.h"
#include "guidance/remote_guide.h"

namespace velmo::guidance {
namespace {

constexpr std::array<core::CommandSpec, 2> table = {{
    {"guidance_snapshot", guidance_snapshot},
    {"remote_guide", remote_guide},
}};

}  // namespace

// The span points into the static table, so it stays valid for the whole run.
std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.clear_guidance = clear_guidance;
  registry.setup_steps.start_guidance_overlay_task = start_guidance_overlay_task;
}

}  // namespace velmo::guidance
