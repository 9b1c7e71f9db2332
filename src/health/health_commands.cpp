/*
 * Joins the health code to start-up. A constant table pairs command names with their handlers, and
 * registration hands that table, the handoffs and the set-up steps to the registry without reading
 * or changing the health state. The adapters in between touch the shared preferences when they are
 * called later, under their lock.
 */
#include "health/health_commands.h"

#include <array>

#include "health/care_snapshots.h"
#include "health/health_load.h"
#include "health/health_state.h"
#include "health/health_loop.h"
#include "health/notification_center.h"
#include "health/notification_commands.h"
#include "health/notification_feed.h"
#include "health/preference_commands.h"
#include "health/preferences.h"
#include "health/schedules_speedtest.h"
#include "health/speed_test.h"
#include "health/status_bar_handlers.h"
#include "health/storage.h"

namespace velmo::health {
namespace {

void post_given_notice(const core::App& app, const core::NoticeText& notice, std::string_view key,
                       std::uint64_t cooldown_seconds) {
  post_notice(app, NoticeSpec{notice.title, notice.message, notice.section, notice.category}, key, cooldown_seconds);
}

// A poisoned lock reads as not sharing, so the answer falls to the private side when the
// preferences cannot be read.
bool sharing_enabled(const core::App& app) {
  auto preferences = health_state(app).preferences.lock();
  return preferences && preferences->health_sharing_enabled;
}

// After a failed load the run goes on with health sharing off, in memory only.
std::expected<void, std::string> load_health_state_at_start(const core::App& app) {
  auto loaded = load_health_state(app);
  if (!loaded) {
    // The error may come from the snapshot or the notices too, so sharing goes off even when the
    // preferences themselves loaded. Neither the file nor the generation counter is touched, and
    // the next start reads the stored choice again.
    if (auto preferences = health_state(app).preferences.lock()) preferences->health_sharing_enabled = false;
  }
  return loaded;
}

// The size is part of the type: change it with the entries, since a smaller list would still
// compile and leave empty commands at the end.
constexpr std::array<core::CommandSpec, 8> table = {{
    {"dudadu_health_snapshot", dudadu_health_snapshot},
    {"dudadu_preferences", dudadu_preferences},
    {"dudadu_set_preferences", dudadu_set_preferences},
    {"dudadu_test_notification", dudadu_test_notification},
    {"dudadu_notifications", dudadu_notifications},
    {"dudadu_notification_open", dudadu_notification_open},
    {"dudadu_storage_inventory", dudadu_storage_inventory},
    {"dudadu_speedtest", dudadu_speedtest},
}};

}  // namespace

// The span points into static storage, so it stays valid after registration.
std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  registry.handoffs.send_notification = send_notification;
  registry.handoffs.post_notice = post_given_notice;
  registry.handoffs.on_tray_menu_event = on_tray_menu_event;
  registry.handoffs.on_tray_icon_event = on_tray_icon_event;
  registry.handoffs.clear_consent_notices = clear_consent_notices;
  registry.handoffs.clear_window_attention = clear_window_attention;
  registry.handoffs.refresh_tray_tooltip = refresh_tray_tooltip;
  registry.handoffs.purge_owned_notifications = purge_owned_notifications;
  registry.handoffs.health_sharing_enabled = sharing_enabled;
  // The wrapper is registered rather than load_health_state itself; otherwise a failed load would
  // leave sharing as it was.
  registry.setup_steps.load_health_state = load_health_state_at_start;
  registry.setup_steps.start_health_task = start_health_task;
  registry.setup_steps.start_notification_poll_loop = start_notification_poll_loop;
  registry.setup_steps.start_speedtest_scheduler = start_speedtest_scheduler;
}

}  // namespace velmo::health
