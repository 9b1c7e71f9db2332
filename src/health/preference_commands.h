// Saving the preferences from the page: bounds, an account check for the changes that
// reach the provider (sharing turned on, the interval, the backup-reminder snooze), then
// launch at login, the file, the stored record, the journal and the generation.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "core/command_table.h"
#include "health/health_texts.h"

namespace velmo::health {

// Argument `preferences` (a whole record); answers the stored preferences in their written
// form, or the first refusal.
asio::awaitable<core::CommandAnswer> dudadu_set_preferences(const core::CommandContext& context);

}  // namespace velmo::health
