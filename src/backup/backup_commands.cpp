#include "backup/backup_commands.h"

#include <array>

#include "backup/backup_cancel.h"
#include "core/pending_command.h"

namespace velmo::backup {
namespace {

core::CommandAnswer read_backup_configure(const core::CommandContext& c) {
  return core::PendingCommand(c).boolean("enabled").text_list("folders").answer();
}

constexpr std::array<core::CommandSpec, 3> table = {{
    {"dudadu_backup_state", core::pending_async<core::pending_without_arguments>},
    {"dudadu_backup_configure", core::pending_async<read_backup_configure>},
    {"dudadu_backup_run", core::pending_async<core::pending_without_arguments>},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.request_backup_cancel = [](const core::App&) { request_backup_cancel(); };
}

}  // namespace velmo::backup
