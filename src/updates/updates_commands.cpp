#include "updates/updates_commands.h"

#include <array>

#include "core/pending_command.h"
#include "updates/update_snapshot.h"

namespace velmo::updates {
namespace {

constexpr std::array<core::CommandSpec, 3> table = {{
    {"dudadu_update_snapshot", dudadu_update_snapshot},
    {"dudadu_update_check", core::pending_async<core::pending_without_arguments>},
    {"dudadu_update_install", core::pending_without_arguments},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::updates
