// The read-only commands of computer care: the health status, the preferences (with the
// real launch-at-login state) and the notice list.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "health/health_texts.h"
#include "health/preferences.h"
#include "platform/autostart.h"

namespace velmo::health {

// At most this many notices are answered (the history keeps no more either).
inline constexpr std::size_t notices_answered = 50;

// Whether the program starts at login, as the facility reports it.
std::expected<bool, std::string> autostart_enabled(platform::Autostart& facility);

// {simulation, health, deviceId, connected, lastSentAtMs, nextRetryAtMs, error,
//  trayAvailable, notificationError, alerts}, every member present.
core::CommandAnswer health_snapshot_answer(const core::App& app);
// The stored preferences in their written form, `autostart` as the facility reports it.
core::CommandAnswer preferences_answer(const core::App& app);
// The notices visible to the signed-in user, newest first.
core::CommandAnswer notifications_answer(const core::App& app);

core::CommandAnswer dudadu_health_snapshot(const core::CommandContext& context);
core::CommandAnswer dudadu_preferences(const core::CommandContext& context);
core::CommandAnswer dudadu_notifications(const core::CommandContext& context);

}  // namespace velmo::health
