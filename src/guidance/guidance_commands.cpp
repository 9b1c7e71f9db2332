#include "guidance/guidance_commands.h"

#include <array>

#include "core/pending_command.h"
#include "guidance/guidance_overlay.h"
#include "guidance/guide_frame.h"

namespace velmo::guidance {
namespace {

core::CommandAnswer read_guide(const core::CommandContext& c) {
  return core::PendingCommand(c).record<std::vector<GuideItem>>("items", read_guide_items).answer();
}

constexpr std::array<core::CommandSpec, 2> table = {{
    {"guidance_snapshot", core::pending_without_arguments},
    {"remote_guide", core::pending_async<read_guide>},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.clear_guidance = clear_guidance;
}

}  // namespace velmo::guidance
