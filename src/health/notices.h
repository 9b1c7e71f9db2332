// The notice records: which notices the current user may see, their JSON form, and the
// stored centre of "dudadu-notifications.json" ({entries, cooldowns}).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/app.h"
#include "health/health_state.h"

namespace velmo::health {

// The signed-in user's id (`user`.`id` of the profile, a JSON string), or none when the
// account state is unavailable, nobody is signed in or the profile does not carry one.
std::optional<std::string> current_user_id(const core::App& app);

// A local notice is visible to everyone; a provider notice only to its owner, signed in.
bool is_visible_notice(const Notice& notice, const std::optional<std::string>& user_id);

// Copies, in history order, of the notices `user_id` may see: every local notice, and a
// provider notice only when its owner is exactly that user.
std::vector<Notice> visible_notices(const std::vector<Notice>& history, const std::optional<std::string>& user_id);

// [{id, title, message, backendId, ownerUserId, readSynced, section, createdAtMs, read}].
Json write_notice_entries(const std::vector<Notice>& notices);

// The seven sections a notice may point to, compared byte for byte.
bool is_notice_section(std::string_view section);

// A stored notice may stay in the history: a known section and a title of at most 200
// bytes.
bool is_valid_notice(const Notice& notice);

// The notices of a stored centre's `entries`: every element an object of the nine members
// at most (id, title, section, createdAtMs and read required; message "", backendId and
// ownerUserId null, readSynced false when missing). The error is a short technical reason.
std::expected<std::vector<Notice>, std::string> read_notification_center(const Json& entries);

// {entries, cooldowns}, the cooldown keys in ascending byte order.
Json write_center(const Center& center);

// A stored centre as the file holds it: an object with `entries` and `cooldowns` (an object
// of key -> unsigned integer); other members are skipped. No filtering is done here.
std::expected<Center, std::string> read_stored_center(const Json& value);

}  // namespace velmo::health
