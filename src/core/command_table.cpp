#include "core/command_table.h"

#include <array>
#include <optional>

#include "auth/auth_snapshot.h"
#include "core/arguments.h"
#include "core/core_commands.h"
#include "health/care_snapshots.h"
#include "updates/update_snapshot.h"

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

// An async stand-in: the same reading and answer, as a coroutine.
template <SyncBody Read>
asio::awaitable<CommandAnswer> pending_async(const CommandContext& context) {
  co_return Read(context);
}

constexpr std::array<CommandSpec, command_count> table = {{
    // Core.
    {"dudadu_build_info", dudadu_build_info},
    {"get_device_identity", get_device_identity},
    {"dudadu_open_portal", dudadu_open_portal},
    {"dudadu_quit", dudadu_quit},
    {"dudadu_backup_cancel", dudadu_backup_cancel},
    {"dudadu_pilot_action", dudadu_pilot_action},
    {"dudadu_diagnostics", dudadu_diagnostics},
    {"dudadu_computer_info", dudadu_computer_info},
    {"dudadu_update_snapshot", updates::dudadu_update_snapshot},
    {"dudadu_update_check", pending_async<pending_without_arguments>},
    {"dudadu_update_install", pending_without_arguments},
    // Account and portal.
    {"dudadu_auth_snapshot", auth::dudadu_auth_snapshot},
    {"dudadu_begin_login", pending_async<pending_without_arguments>},
    {"dudadu_refresh", pending_async<pending_without_arguments>},
    {"dudadu_logout", pending_async<pending_without_arguments>},
    {"dudadu_api", pending_async<pending_api>},
    {"dudadu_associate", pending_async<pending_associate>},
    {"dudadu_switch_space", pending_async<pending_switch_space>},
    {"dudadu_web_open", pending_async<pending_web_open>},
    {"dudadu_web_reconnect", pending_async<pending_without_arguments>},
    {"dudadu_web_bounds", pending_web_bounds},
    {"dudadu_web_hide", pending_without_arguments},
    {"dudadu_web_show", pending_without_arguments},
    {"dudadu_web_action", pending_web_action},
    // Remote-assistance agent.
    {"get_enrollment_state", pending_without_arguments},
    {"get_remote_runtime", pending_without_arguments},
    {"enroll_device", pending_async<pending_enroll>},
    {"stop_local_session", pending_without_arguments},
    {"set_capture_paused", pending_capture_paused},
    {"set_development_role", pending_development_role},
    {"guidance_snapshot", pending_without_arguments},
    {"remote_guide", pending_async<pending_guide>},
    {"remote_attention", pending_async<pending_attention>},
    {"remote_control_status", pending_async<pending_without_arguments>},
    {"remote_control_release", pending_async<pending_without_arguments>},
    {"remote_control_consent", pending_async<pending_control_consent>},
    {"remote_input", pending_async<pending_input>},
    {"remote_share_state", pending_async<pending_share_state>},
    {"probe_h264_encoder", pending_async<pending_without_arguments>},
    {"capture_test_frame", pending_async<pending_without_arguments>},
    // Computer care.
    {"dudadu_health_snapshot", health::dudadu_health_snapshot},
    {"dudadu_preferences", health::dudadu_preferences},
    {"dudadu_set_preferences", pending_async<pending_set_preferences>},
    {"dudadu_test_notification", pending_without_arguments},
    {"dudadu_notifications", health::dudadu_notifications},
    {"dudadu_notification_open", pending_notification_open},
    {"dudadu_storage_inventory", pending_async<pending_without_arguments>},
    {"dudadu_speedtest", pending_async<pending_without_arguments>},
    {"dudadu_backup_state", pending_async<pending_without_arguments>},
    {"dudadu_backup_configure", pending_async<pending_backup_configure>},
    {"dudadu_backup_run", pending_async<pending_without_arguments>},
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
