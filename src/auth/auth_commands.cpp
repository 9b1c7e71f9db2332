#include "auth/auth_commands.h"

#include <array>

#include "auth/auth_snapshot.h"
#include "auth/refresh.h"
#include "auth/resource_proxy.h"
#include "auth/sign_out.h"
#include "auth/switch_space.h"
#include "core/pending_command.h"

namespace velmo::auth {
namespace {

core::CommandAnswer read_associate(const core::CommandContext& c) { return core::PendingCommand(c).text("equipmentId").answer(); }

constexpr std::array<core::CommandSpec, 7> table = {{
    {"dudadu_auth_snapshot", dudadu_auth_snapshot},
    {"dudadu_begin_login", core::pending_async<core::pending_without_arguments>},
    {"dudadu_refresh", dudadu_refresh},
    {"dudadu_logout", dudadu_logout},
    {"dudadu_api", dudadu_api},
    {"dudadu_associate", core::pending_async<read_associate>},
    {"dudadu_switch_space", dudadu_switch_space},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) { registry.add_commands(commands()); }

}  // namespace velmo::auth
