// The user's computer-care choices and their one JSON form (the file and both commands).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/json.h"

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

}  // namespace velmo::health
