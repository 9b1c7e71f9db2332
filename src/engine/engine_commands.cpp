#include "engine/engine_commands.h"

#include <array>

#include "core/pending_command.h"
#include "engine/local_stop.h"

namespace velmo::engine {
namespace {

core::CommandAnswer read_enroll(const core::CommandContext& c) {
  return core::PendingCommand(c).text("serverBase").text("token").optional_text("name").answer();
}
core::CommandAnswer read_capture_paused(const core::CommandContext& c) { return core::PendingCommand(c).boolean("paused").answer(); }
core::CommandAnswer read_development_role(const core::CommandContext& c) { return core::PendingCommand(c).text("role").answer(); }

constexpr std::array<core::CommandSpec, 8> table = {{
    {"get_enrollment_state", core::pending_without_arguments},
    {"get_remote_runtime", core::pending_without_arguments},
    {"enroll_device", core::pending_async<read_enroll>},
    {"stop_local_session", core::pending_without_arguments},
    {"set_capture_paused", read_capture_paused},
    {"set_development_role", read_development_role},
    {"probe_h264_encoder", core::pending_async<core::pending_without_arguments>},
    {"capture_test_frame", core::pending_async<core::pending_without_arguments>},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.stop_local_session_on_quit = stop_local_session_on_quit;
}

}  // namespace velmo::engine
