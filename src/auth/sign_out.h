// The sign-out: ends the session on this computer first (portal closed, assistance
// stopped, state emptied, the agent's remote session and the provider's notices dropped,
// the file deleted) and then asks the server to revoke the token.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/command_table.h"
#include "auth/auth_texts.h"

namespace velmo::auth {

asio::awaitable<std::expected<void, std::string>> sign_out(const core::App& app);

asio::awaitable<core::CommandAnswer> dudadu_logout(const core::CommandContext& context);

}  // namespace velmo::auth
