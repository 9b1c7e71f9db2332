/*
 * Converts the preferences record between JSON and its struct, checks its ranges, and saves it
 * together with the login-start setting. Reading checks only shape and types; the allowed values
 * are checked separately by validate_preferences, which save_preferences runs before it touches
 * anything. Saving changes two places, login start and then the file, and undoes the first when
 * the second fails. Errors travel back as text, and the first one met ends the work.
 */
#include "health/preferences.h"

#include <array>
#include <optional>
#include <string_view>
#include <tuple>

#include "common/failure.h"
#include "core/arguments.h"
#include "health/state_file.h"

namespace velmo::health {
namespace {

// The names read_preferences accepts. A new member has to be added here, to the reading code and
// to preferences_to_json with the same spelling; if only the writer knew it, the next read would
// refuse the written record as having an unknown field.
constexpr std::array<std::string_view, 11> member_names = {
    "version",
    "autostart",
    "assistanceNotifications",
    "healthNotifications",
    "updateNotifications",
    "informationNotifications",
    "automaticUpdates",
    "healthSharingEnabled",
    "notificationsEnabled",
    "collectionIntervalSeconds",
    "backupReminderSnoozedUntilMs",
};

bool is_member_name(std::string_view name) {
  for (const auto known : member_names) {
    if (known == name) return true;
  }
  return false;
}

// Lists every accepted name in backquotes, separated by commas, so a misspelt member can be
// corrected from the message alone.
std::string unknown_field(std::string_view name) {
  std::string expected;
  for (const auto known : member_names) {
    if (!expected.empty()) expected += ", ";
    expected += "`" + std::string(known) + "`";
  }
  return "unknown field `" + std::string(name) + "`, expected one of " + expected;
}

// A required member, or `fallback` when the member may be left out.
template <class T, class Reader>
std::expected<T, std::string> read_member(const Json& object, std::string_view name, Reader reader,
                                          std::optional<T> fallback = std::nullopt) {
  const auto it = object.find(std::string(name));
  if (it == object.end()) {
    // The fallback covers absence only. A member that is present, even with a null value, goes to
    // the reader and succeeds or fails there.
    if (fallback) return *fallback;
    return Failure(core::missing_field(name));
  }
  return reader(*it);
}

}  // namespace

// Unknown names are looked for before any member is read, so an object holding only a misspelt
// member is reported for that name, not for the missing version.
std::expected<Preferences, std::string> read_preferences(const Json& value) {
  if (!value.is_object()) return Failure(core::invalid_type(value, "struct Preferences"));
  for (const auto& [name, member] : value.items()) {
    (void)member;
    if (!is_member_name(name)) return Failure(unknown_field(name));
  }

  Preferences preferences;
  // The result is the error, so an empty optional means success and the field has been set.
  const auto boolean = [&](std::string_view name, bool& field,
                           std::optional<bool> fallback) -> std::optional<std::string> {
    auto read = read_member<bool>(value, name, core::read_boolean, fallback);
    if (!read) return read.error();
    field = *read;
    return std::nullopt;
  };

  // Any number that fits 32 bits is accepted at this stage: version 2 reads well and is refused
  // later by validate_preferences.
  auto version = read_member<std::uint32_t>(value, "version", core::read_u32);
  if (!version) return Failure(version.error());
  preferences.version = *version;

  // An entry with nullopt is required; one with true may be left out. The order of the table
  // decides which error is reported first when several switches are wrong. The pointers refer to
  // the local record, which is filled before it is returned.
  const std::array<std::tuple<std::string_view, bool*, std::optional<bool>>, 8> switches = {{
      {"autostart", &preferences.autostart, std::nullopt},
      {"assistanceNotifications", &preferences.assistance_notifications, true},
      {"healthNotifications", &preferences.health_notifications, true},
      {"updateNotifications", &preferences.update_notifications, true},
      {"informationNotifications", &preferences.information_notifications, true},
      {"automaticUpdates", &preferences.automatic_updates, true},
      {"healthSharingEnabled", &preferences.health_sharing_enabled, std::nullopt},
      {"notificationsEnabled", &preferences.notifications_enabled, std::nullopt},
  }};
  for (const auto& [name, field, fallback] : switches) {
    if (auto error = boolean(name, *field, fallback)) return Failure(std::move(*error));
  }

  // The interval and the snooze have no fallback, so leaving either out is an error even though
  // the struct has defaults for them.
  auto interval = read_member<std::uint64_t>(value, "collectionIntervalSeconds", core::read_u64);
  if (!interval) return Failure(interval.error());
  preferences.collection_interval_seconds = *interval;
  auto snoozed = read_member<std::uint64_t>(value, "backupReminderSnoozedUntilMs", core::read_u64);
  if (!snoozed) return Failure(snoozed.error());
  preferences.backup_reminder_snoozed_until_ms = *snoozed;
  return preferences;
}

// Writes every member, including those the reader would let default, so a written record states
// each choice explicitly and reads back equal.
Json preferences_to_json(const Preferences& preferences) {
  Json json = Json::object();
  json["version"] = preferences.version;
  json["autostart"] = preferences.autostart;
  json["assistanceNotifications"] = preferences.assistance_notifications;
  json["healthNotifications"] = preferences.health_notifications;
  json["updateNotifications"] = preferences.update_notifications;
  json["informationNotifications"] = preferences.information_notifications;
  json["automaticUpdates"] = preferences.automatic_updates;
  json["healthSharingEnabled"] = preferences.health_sharing_enabled;
  json["notificationsEnabled"] = preferences.notifications_enabled;
  json["collectionIntervalSeconds"] = preferences.collection_interval_seconds;
  json["backupReminderSnoozedUntilMs"] = preferences.backup_reminder_snoozed_until_ms;
  return json;
}

std::string write_preferences(const Preferences& preferences) { return to_json_text(preferences_to_json(preferences)); }

// Both interval bounds are included: 60 and 3,600 pass, 59 and 3,601 do not. The snooze has only
// an upper bound, so 0 or a time already past is valid. With now_ms at 1,000, the latest accepted
// snooze is 2,678,401,000.
std::expected<void, std::string> validate_preferences(const Preferences& preferences, std::uint64_t now_ms) {
  const bool valid = preferences.version == 1 && preferences.collection_interval_seconds >= 60 &&
                     preferences.collection_interval_seconds <= 3'600 &&
                     preferences.backup_reminder_snoozed_until_ms <= now_ms + snooze_horizon_ms;
  if (!valid) return Failure(invalid_preferences_text);
  return {};
}

// Whatever reason the facility gives for a failure is replaced by one fixed text.
std::expected<void, std::string> apply_autostart(platform::Autostart& facility, bool on) {
  const auto applied = on ? facility.enable() : facility.disable();
  if (!applied) return Failure(autostart_not_applied_text);
  return {};
}

// The order matters: validation comes first so a refused record changes nothing, and the file
// comes last so it is not written when login start could not be switched. The caller should update
// its own copy only after success, as the file may still hold the earlier record otherwise.
std::expected<void, std::string> save_preferences(const std::filesystem::path& path, const Preferences& preferences,
                                                  platform::Autostart& facility, std::uint64_t now_ms) {
  if (auto valid = validate_preferences(preferences, now_ms); !valid) return valid;
  // Read before the switch, as the old state could not be recovered afterwards. The test below
  // asks whether the state could be read, not whether login start is on.
  const auto previous = facility.is_enabled();
  if (!previous) return Failure(autostart_unavailable_text);
  if (auto applied = apply_autostart(facility, preferences.autostart); !applied) return applied;
  auto written = write_state_file(path, preferences_to_json(preferences));
  // If login start was off, the record turns it on and the write fails, it is switched off again
  // to agree with the settings still in force.
  if (!written) {
    (void)apply_autostart(facility, *previous);  // best effort: the write's text is what the user needs
    return written;
  }
  return {};
}

}  // namespace velmo::health
