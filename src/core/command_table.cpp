#include "core/command_table.h"

#include <array>
#include <optional>

#include "auth/auth_snapshot.h"
#include "core/arguments.h"
#include "core/core_commands.h"
#include "health/care_snapshots.h"
#include "updates/update_snapshot.h"
#include "updates/updates_commands.h"

namespace velmo::core {
namespace {

// Reads the arguments of a command whose feature this build does not carry yet, in the
// order the command declares them, and keeps the first refusal: a malformed call is
// refused exactly as the real command will refuse it.
class PendingCommand {
 public:
  explicit PendingCommand(const CommandContext& context) : args_(context.name, context.args) {}

  PendingCommand& text(std::string_view key) { return keep(args_.text(key)); }
  PendingCommand& optional_text(std::string_view key) { return keep(args_.optional_text(key)); }
  PendingCommand& boolean(std::string_view key) { return keep(args_.boolean(key)); }
  PendingCommand& optional_u32(std::string_view key) { return keep(args_.optional_u32(key)); }
  PendingCommand& optional_json(std::string_view key) { return keep(args_.optional_json(key)); }
  PendingCommand& text_list(std::string_view key) { return keep(args_.text_list(key)); }
  PendingCommand& bounds(std::string_view key) { return keep(args_.bounds(key)); }
  PendingCommand& preferences(std::string_view key) { return keep(args_.preferences(key)); }
  PendingCommand& input_event(std::string_view key) { return keep(args_.input_event(key)); }
  PendingCommand& guide_items(std::string_view key) { return keep(args_.guide_items(key)); }

  CommandAnswer answer() const {
    return std::unexpected(refusal_ ? *refusal_ : std::string(not_yet_available_text));
  }

 private:
  template <class T>
  PendingCommand& keep(const std::expected<T, std::string>& read) {
    if (!refusal_ && !read) refusal_ = read.error();
    return *this;
  }

  Arguments args_;
  std::optional<std::string> refusal_;
};

CommandAnswer pending_without_arguments(const CommandContext& context) { return PendingCommand(context).answer(); }

CommandAnswer pending_api(const CommandContext& c) { return PendingCommand(c).text("resource").optional_json("body").answer(); }
CommandAnswer pending_associate(const CommandContext& c) { return PendingCommand(c).text("equipmentId").answer(); }
CommandAnswer pending_switch_space(const CommandContext& c) { return PendingCommand(c).text("space").answer(); }
CommandAnswer pending_web_open(const CommandContext& c) { return PendingCommand(c).text("path").bounds("bounds").answer(); }
CommandAnswer pending_web_bounds(const CommandContext& c) { return PendingCommand(c).bounds("bounds").answer(); }
CommandAnswer pending_web_action(const CommandContext& c) { return PendingCommand(c).text("action").answer(); }
CommandAnswer pending_enroll(const CommandContext& c) {
  return PendingCommand(c).text("serverBase").text("token").optional_text("name").answer();
}
CommandAnswer pending_capture_paused(const CommandContext& c) { return PendingCommand(c).boolean("paused").answer(); }
CommandAnswer pending_development_role(const CommandContext& c) { return PendingCommand(c).text("role").answer(); }
CommandAnswer pending_guide(const CommandContext& c) { return PendingCommand(c).guide_items("items").answer(); }
CommandAnswer pending_attention(const CommandContext& c) { return PendingCommand(c).boolean("on").answer(); }
CommandAnswer pending_control_consent(const CommandContext& c) { return PendingCommand(c).boolean("granted").answer(); }
CommandAnswer pending_input(const CommandContext& c) { return PendingCommand(c).input_event("event").answer(); }
CommandAnswer pending_share_state(const CommandContext& c) {
  return PendingCommand(c).boolean("active").optional_u32("width").optional_u32("height").boolean("wholeScreen").answer();
}
CommandAnswer pending_set_preferences(const CommandContext& c) { return PendingCommand(c).preferences("preferences").answer(); }
CommandAnswer pending_notification_open(const CommandContext& c) { return PendingCommand(c).text("id").answer(); }
CommandAnswer pending_backup_configure(const CommandContext& c) {
  return PendingCommand(c).boolean("enabled").text_list("folders").answer();
}

constexpr CommandKind Sync = CommandKind::Sync;
constexpr CommandKind Async = CommandKind::Async;

constexpr std::array<CommandSpec, command_count> table = {{
    // Core.
    {"dudadu_build_info", Sync, dudadu_build_info},
    {"get_device_identity", Sync, get_device_identity},
    {"dudadu_open_portal", Sync, dudadu_open_portal},
    {"dudadu_quit", Sync, dudadu_quit},
    {"dudadu_backup_cancel", Sync, dudadu_backup_cancel},
    {"dudadu_pilot_action", Async, dudadu_pilot_action},
    {"dudadu_diagnostics", Sync, dudadu_diagnostics},
    {"dudadu_computer_info", Sync, dudadu_computer_info},
    {"dudadu_update_snapshot", Sync, updates::dudadu_update_snapshot},
    {"dudadu_update_check", Async, pending_without_arguments},
    {"dudadu_update_install", Sync, updates::dudadu_update_install},
    // Account and portal.
    {"dudadu_auth_snapshot", Sync, auth::dudadu_auth_snapshot},
    {"dudadu_begin_login", Async, pending_without_arguments},
    {"dudadu_refresh", Async, pending_without_arguments},
    {"dudadu_logout", Async, pending_without_arguments},
    {"dudadu_api", Async, pending_api},
    {"dudadu_associate", Async, pending_associate},
    {"dudadu_switch_space", Async, pending_switch_space},
    {"dudadu_web_open", Async, pending_web_open},
    {"dudadu_web_reconnect", Async, pending_without_arguments},
    {"dudadu_web_bounds", Sync, pending_web_bounds},
    {"dudadu_web_hide", Sync, pending_without_arguments},
    {"dudadu_web_show", Sync, pending_without_arguments},
    {"dudadu_web_action", Sync, pending_web_action},
    // Remote-assistance agent.
    {"get_enrollment_state", Sync, pending_without_arguments},
    {"get_remote_runtime", Sync, pending_without_arguments},
    {"enroll_device", Async, pending_enroll},
    {"stop_local_session", Sync, pending_without_arguments},
    {"set_capture_paused", Sync, pending_capture_paused},
    {"set_development_role", Sync, pending_development_role},
    {"guidance_snapshot", Sync, pending_without_arguments},
    {"remote_guide", Async, pending_guide},
    {"remote_attention", Async, pending_attention},
    {"remote_control_status", Async, pending_without_arguments},
    {"remote_control_release", Async, pending_without_arguments},
    {"remote_control_consent", Async, pending_control_consent},
    {"remote_input", Async, pending_input},
    {"remote_share_state", Async, pending_share_state},
    {"probe_h264_encoder", Async, pending_without_arguments},
    {"capture_test_frame", Async, pending_without_arguments},
    // Computer care.
    {"dudadu_health_snapshot", Sync, health::dudadu_health_snapshot},
    {"dudadu_preferences", Sync, health::dudadu_preferences},
    {"dudadu_set_preferences", Async, pending_set_preferences},
    {"dudadu_test_notification", Sync, pending_without_arguments},
    {"dudadu_notifications", Sync, health::dudadu_notifications},
    {"dudadu_notification_open", Sync, pending_notification_open},
    {"dudadu_storage_inventory", Async, pending_without_arguments},
    {"dudadu_speedtest", Async, pending_without_arguments},
    {"dudadu_backup_state", Async, pending_without_arguments},
    {"dudadu_backup_configure", Async, pending_backup_configure},
    {"dudadu_backup_run", Async, pending_without_arguments},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return table; }

const CommandSpec* find_command(std::span<const CommandSpec> commands, std::string_view name) {
  for (const auto& spec : commands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace velmo::core
