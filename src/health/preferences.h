// The user's computer-care choices and their one JSON form (the file and both commands).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "health/health_texts.h"
#include "platform/autostart.h"

namespace velmo::health {

struct Preferences {
  std::uint32_t version = 1;
  bool autostart = true;
  bool assistance_notifications = true;
  bool health_notifications = true;
  bool update_notifications = true;
  bool information_notifications = true;
  bool automatic_updates = true;
  bool health_sharing_enabled = true;
  bool notifications_enabled = true;
  std::uint64_t collection_interval_seconds = 300;
  std::uint64_t backup_reminder_snoozed_until_ms = 0;
  bool operator==(const Preferences&) const = default;
};

// The record from a JSON value: an object whose members are exactly the eleven names (an
// unknown member is refused), each at most once; the four notification switches and
// automaticUpdates default to true when missing, every other member is required; booleans
// are JSON booleans, numbers non-negative integers that fit their type. The error is a
// short technical reason (e.g. "missing field `version`").
std::expected<Preferences, std::string> read_preferences(const Json& value);

// The written form: all eleven members in declaration order.
Json preferences_to_json(const Preferences& preferences);
// The same, compact text.
std::string write_preferences(const Preferences& preferences);

inline constexpr std::string_view preferences_file_name = "dudadu-preferences.json";
inline constexpr std::uint64_t snooze_horizon_ms = 2'678'400'000;  // 31 days

// Version 1, an interval of 60 to 3,600 s and a snooze at most 31 days after `now_ms`;
// else "Préférences invalides.".
std::expected<void, std::string> validate_preferences(const Preferences& preferences, std::uint64_t now_ms);

// Switches login start on or off; "Préférence de démarrage automatique XDG non appliquée." when it cannot.
std::expected<void, std::string> apply_autostart(platform::Autostart& facility, bool on);

// Validates, switches login start to the record's value (also when it already is), then
// writes the file by the small-state-file rule. When the write fails, login start is put
// back as it was before and the write's text is answered. Blocking.
std::expected<void, std::string> save_preferences(const std::filesystem::path& path, const Preferences& preferences,
                                                  platform::Autostart& facility, std::uint64_t now_ms);

}  // namespace velmo::health
