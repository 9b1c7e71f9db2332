/*
 * Holds the fixed list of command names and builds one command table from those of the modules.
 * merge_command_tables files each entry in the slot of its name's position, then reads the slots
 * in order, so the order in which tables are handed in does not affect a successful merge. The
 * first problem met ends it with a text and no table.
 */
#include "core/command_table.h"

#include <algorithm>
#include <array>

namespace velmo::core {
namespace {

// The size comes from command_count: one name too many does not compile, but one too few leaves an
// empty name at the end, noticed only when the merge finds no entry for it.
constexpr std::array<std::string_view, command_count> names = {
    // Core.
    "dudadu_build_info",
    "get_device_identity",
    "dudadu_open_portal",
    "dudadu_quit",
    "dudadu_backup_cancel",
    "dudadu_pilot_action",
    "dudadu_diagnostics",
    "dudadu_computer_info",
    "dudadu_update_snapshot",
    "dudadu_update_check",
    "dudadu_update_install",
    // Account and portal.
    "dudadu_auth_snapshot",
    "dudadu_begin_login",
    "dudadu_refresh",
    "dudadu_logout",
    "dudadu_api",
    "dudadu_associate",
    "dudadu_switch_space",
    "dudadu_web_open",
    "dudadu_web_reconnect",
    "dudadu_web_bounds",
    "dudadu_web_hide",
    "dudadu_web_show",
    "dudadu_web_action",
    // Remote-assistance agent.
    "get_enrollment_state",
    "get_remote_runtime",
    "enroll_device",
    "stop_local_session",
    "set_capture_paused",
    "set_development_role",
    "guidance_snapshot",
    "remote_guide",
    "remote_attention",
    "remote_control_status",
    "remote_control_release",
    "remote_control_consent",
    "remote_input",
    "remote_share_state",
    "probe_h264_encoder",
    "capture_test_frame",
    // Computer care.
    "dudadu_health_snapshot",
    "dudadu_preferences",
    "dudadu_set_preferences",
    "dudadu_test_notification",
    "dudadu_notifications",
    "dudadu_notification_open",
    "dudadu_storage_inventory",
    "dudadu_speedtest",
    "dudadu_backup_state",
    "dudadu_backup_configure",
    "dudadu_backup_run",
};

std::string named(std::string_view problem, std::string_view name) {
  return "command `" + std::string(name) + "` " + std::string(problem);
}

}  // namespace

std::span<const std::string_view> command_names() { return names; }

std::expected<CommandTable, std::string> merge_command_tables(std::span<const std::span<const CommandSpec>> tables) {
  // Slots point at the callers' entries, which must stay in place until they are copied below.
  // Null means not given yet.
  std::array<const CommandSpec*, command_count> slots{};
  for (const auto table : tables) {
    for (const CommandSpec& spec : table) {
      const auto at = std::ranges::find(names, spec.name);
      if (at == names.end()) return std::unexpected(named("is not one of the 51", spec.name));
      const CommandSpec*& slot = slots[static_cast<std::size_t>(at - names.begin())];
      if (slot != nullptr) return std::unexpected(named("is given twice", spec.name));
      if (spec.body == nullptr) return std::unexpected(named("has no body", spec.name));
      slot = &spec;
    }
  }
  std::vector<CommandSpec> merged;
  merged.reserve(command_count);
  for (std::size_t i = 0; i < command_count; ++i) {
    if (slots[i] == nullptr) return std::unexpected(named("is missing", names[i]));
    // The copied name is still a view, so its text must outlive the merged table.
    merged.push_back(*slots[i]);
  }
  return CommandTable(std::move(merged));
}

// The result points into the caller's storage and is valid only as long as that is.
const CommandSpec* find_command(std::span<const CommandSpec> commands, std::string_view name) {
  for (const auto& spec : commands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace velmo::core
