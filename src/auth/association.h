// Device association: the signed-in account names one equipment, the desktop API gives a
// one-time enrolment code for it, and the agent enrols the computer with that code. The
// account's background task keeps the session fresh and, for a computer of an
// organisation not enrolled yet, tries the association itself at most every six hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/command_table.h"

namespace velmo::auth {

inline constexpr std::uint64_t auto_association_interval_secs = 21'600;
inline constexpr std::size_t equipment_id_max_bytes = 100;

asio::awaitable<std::expected<void, std::string>> associate_device(const core::App& app, std::string equipment_id);

asio::awaitable<core::CommandAnswer> dudadu_associate(const core::CommandContext& context);

// "auto-mac:" and the computer's name ("Mac" when there is none), control characters left
// out, the name kept to 80 characters, the whole cut to 100 bytes on a character boundary.
std::string auto_equipment_id(const std::optional<std::string>& computer_name);

// The background task's memory: the Unix second of the last automatic attempt, 0 for none.
struct AutoAssociation {
  std::uint64_t last_attempt_secs = 0;
};

// One cycle of the background task; answers the pause before the next one (10 s while
// signed in but not connected, else 45 s).
asio::awaitable<std::chrono::seconds> auth_background_cycle(const core::App& app, AutoAssociation& memory);

// The task itself, for the life of the process (one cycle at a time).
void start_auth_background_task(const core::App& app);

}  // namespace velmo::auth
