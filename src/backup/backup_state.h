// The backup screen's answer: the settings, the running flag, the computer name, the six
// folders and what the entitlement says.
#pragma once

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "core/app.h"

namespace velmo::backup {

// {settings, running, computer, folders, allowed, used, quota, message, settingsReset};
// never fails.
asio::awaitable<Json> backup_state(const core::App& app);
// The part that does not need the network, given the entitlement's answer.
Json backup_state_with(const core::App& app, const std::expected<Json, std::string>& entitlement);

}  // namespace velmo::backup
