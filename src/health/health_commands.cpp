#include "health/health_commands.h"

#include <array>

#include "core/pending_command.h"
#include "health/care_snapshots.h"
#include "health/health_load.h"
#include "health/notification_center.h"
#include "health/preferences.h"
#include "health/schedules_speedtest.h"
#include "health/speed_test.h"
#include "health/status_bar_handlers.h"
#include "health/storage.h"

namespace velmo::health {
namespace {

core::CommandAnswer read_set_preferences(const core::CommandContext& c) {
  return core::PendingCommand(c).record<Preferences>("preferences", read_preferences).answer();
}
void post_given_notice(const core::App& app, const core::NoticeText& notice, std::string_view key,
                       std::uint64_t cooldown_seconds) {
  post_notice(app, NoticeSpec{notice.title, notice.message, notice.section, notice.category}, key, cooldown_seconds);
}

core::CommandAnswer read_notification_open(const core::CommandContext& c) { return core::PendingCommand(c).text("id").answer(); }

constexpr std::array<core::CommandSpec, 8> table = {{
    {"dudadu_health_snapshot", dudadu_health_snapshot},
    {"dudadu_preferences", dudadu_preferences},
    {"dudadu_set_preferences", core::pending_async<read_set_preferences>},
    {"dudadu_test_notification", core::pending_without_arguments},
    {"dudadu_notifications", dudadu_notifications},
    {"dudadu_notification_open", read_notification_open},
    {"dudadu_storage_inventory", dudadu_storage_inventory},
    {"dudadu_speedtest", dudadu_speedtest},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.send_notification = send_notification;
  registry.handoffs.post_notice = post_given_notice;
  registry.handoffs.on_tray_menu_event = on_tray_menu_event;
  registry.handoffs.on_tray_icon_event = on_tray_icon_event;
  registry.setup_steps.load_health_state = load_health_state;
  registry.setup_steps.start_speedtest_scheduler = start_speedtest_scheduler;
}

}  // namespace velmo::health
