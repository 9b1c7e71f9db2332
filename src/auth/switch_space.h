// Space switching: the session works in the user's personal space or in one client space;
// the server must confirm the space before it is stored.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "core/command_table.h"

namespace velmo::auth {

// "personal", or "client:" and 1 to 128 ASCII letters, digits, "-" or "_".
bool check_requested_space(std::string_view space);

asio::awaitable<core::CommandAnswer> dudadu_switch_space(const core::CommandContext& context);

}  // namespace velmo::auth
