// The notification centre: the one door every notice of the application goes through. It
// keeps the history (newest first, at most 50) and the cooldown memory (key -> time of its
// last accepted posting), saves both to "dudadu-notifications.json" on every change, loads
// them once at start-up, and shows a posted notice as a desktop notification when the
// preferences allow it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "health/health_state.h"

namespace velmo::health {

inline constexpr std::string_view notifications_file_name = "dudadu-notifications.json";
// Where a stored centre that cannot be read is kept aside, so that the next save does not
// wipe what it held: "dudadu-notifications.damaged-<ms>.json", never over an earlier one.
inline constexpr std::string_view refused_notifications_prefix = "dudadu-notifications.damaged-";

inline constexpr std::size_t notices_kept = 50;
inline constexpr std::size_t notice_key_max_bytes = 160;
inline constexpr std::size_t cooldown_keys_max = 256;

// What a caller gives post_notice; the category picks the preference switch ("HEALTH",
// "ASSISTANCE", "UPDATE", "INFORMATION"; any other is recorded, never shown).
struct NoticeSpec {
  std::string_view title;
  std::string_view message;
  std::string_view section;
  std::string_view category;
};

// Posts a notice under `key`. Dropped silently when it is invalid (key over 160 bytes,
// title empty or over 200 bytes, message over 2,000 bytes, a control character, an unknown
// section), when a backend notice has no signed-in owner, when a backup reminder is
// snoozed, when the key is still cooling down or the memory is full, or when a lock is
// poisoned. A notice whose save fails stays in memory and is not shown.
void post_notice(const core::App& app, const NoticeSpec& notice, std::string_view key, std::uint64_t cooldown_seconds,
                 std::optional<std::string> backend_id = std::nullopt);

// The catalogue notice `code` (an unknown code posts nothing) under `key`.
void send_notification(const core::App& app, std::string_view code, std::string_view key,
                       std::uint64_t cooldown_seconds);

// Writes the centre to "dudadu-notifications.json"; the caller holds the centre's lock.
// The data folder's text, "État local trop volumineux." or "État local non enregistré.".
std::expected<void, std::string> save_notification_center(const core::App& app, const Center& center);

// How long the memory keeps a key's time: a week for every key, whatever its cooldown.
// A longer cooldown only holds within the week, or until a pruning forgets the key (a
// posting that passes its own cooldown, or the next start): the close-to-background
// notice, posted under a year, can thus come back once its entry is a week old.
inline constexpr std::chrono::milliseconds cooldown_memory = std::chrono::hours(7 * 24);

// Forgets the keys whose time is at least a week old; times ahead of `now` stay.
void prune_cooldowns(std::map<std::string, std::uint64_t>& cooldowns, std::uint64_t now_ms);

// The start-up load: the stored centre replaces the one in memory. A missing file leaves
// the centre empty; a file that cannot be read is kept aside under
// refused_notifications_prefix and the centre starts empty. On load, notices that are
// not valid are dropped and the first 50 kept; cooldowns with a key over 160 bytes, a time
// ahead of now or past their memory are dropped, and more than 256 left empty the memory.
// Fails only with "Notifications indisponibles." (poisoned lock) or the data folder's text.
std::expected<void, std::string> load_notification_center(const core::App& app);

}  // namespace velmo::health

namespace velmo::health {

// Removes the consent-request notices (by their title) from the history and saves; a
// poisoned lock or no such notice changes nothing and saves nothing.
void clear_consent_notices(const core::App& app);

// Removes the notices that came from the provider's feed and their "backend:" cooldowns,
// then saves the centre (its outcome ignored), when the desktop session ends. A poisoned
// lock does nothing.
void purge_owned_notifications(const core::App& app);

}  // namespace velmo::health
