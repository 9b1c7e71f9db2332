// The notification centre: the one door every notice of the application goes through.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/app.h"

namespace velmo::health {

// The catalogue notice `code` under `key` and `cooldown_seconds`: kept in the notice list
// and shown as a desktop notice when the preferences allow it. An unknown code, a key over
// 160 bytes or a key still cooling down posts nothing.
void send_notification(const core::App& app, std::string_view code, std::string_view key,
                       std::uint64_t cooldown_seconds);

}  // namespace velmo::health
