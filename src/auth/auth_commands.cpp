#include "auth/auth_commands.h"

#include <array>

#include "auth/auth_snapshot.h"
#include "core/pending_command.h"

namespace velmo::auth {
namespace {

core::CommandAnswer read_api(const core::CommandContext& c) {
  return core::PendingCommand(c).text("resource").optional_json("body").answer();
}
core::CommandAnswer read_associate(const core::CommandContext& c) { return core::PendingCommand(c).text("equipmentId").answer(); }
core::CommandAnswer read_switch_space(const core::CommandContext& c) { return core::PendingCommand(c).text("space").answer(); }

constexpr std::array<core::CommandSpec, 7> table = {{
    {"dudadu_auth_snapshot", dudadu_auth_snapshot},
    {"dudadu_begin_login", core::pending_async<core::pending_without_arguments>},
    {"dudadu_refresh", core::pending_async<core::pending_without_arguments>},
    {"dudadu_logout", core::pending_async<core::pending_without_arguments>},
    {"dudadu_api", core::pending_async<read_api>},
    {"dudadu_associate", core::pending_async<read_associate>},
    {"dudadu_switch_space", core::pending_async<read_switch_space>},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::auth
