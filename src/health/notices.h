// Which notices the current user may see, and the JSON form of a list of notices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/app.h"
#include "health/health_state.h"

namespace velmo::health {

// The signed-in user's id (`user`.`id` of the profile, a JSON string), or none when the
// account state is unavailable, nobody is signed in or the profile does not carry one.
std::optional<std::string> current_user_id(const core::App& app);

// Copies, in history order, of the notices `user_id` may see: every local notice, and a
// provider notice only when its owner is exactly that user.
std::vector<Notice> visible_notices(const std::vector<Notice>& history, const std::optional<std::string>& user_id);

// [{id, title, message, backendId, ownerUserId, readSynced, section, createdAtMs, read}].
Json write_notice_entries(const std::vector<Notice>& notices);

}  // namespace velmo::health
