// The start-up load of computer care's state (the set-up hook's first step). This first
// version loads the notification centre; the preferences and the last health snapshot
// come with the features that keep them.
#pragma once

#include <expected>
#include <string>

#include "core/app.h"

namespace velmo::health {

// The data folder's text, or "Notifications indisponibles." (poisoned lock); a missing or
// unreadable notices file is no error.
std::expected<void, std::string> load_health_state(const core::App& app);

}  // namespace velmo::health
