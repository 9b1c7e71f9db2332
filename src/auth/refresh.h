// The profile load: confirms the held session with the server, fetches the bootstrap
// profile, renews the local expiry while the session is used and ends the session when the
// server refuses it (HTTP 401) or its expiry has passed.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "auth/auth_snapshot.h"
#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "auth/auth_texts.h"

namespace velmo::auth {

// The value back when it is a complete bootstrap profile (user id, name and email of 1 to
// 1,000 bytes; the six lists of at most 200 elements; technician.available a boolean).
std::expected<Json, std::string> validate_bootstrap_profile(Json value);

// The profile load. Answers the snapshot after it (a failure's text is in its `error`);
// an error only for a poisoned lock, a client that cannot be built, or a data folder that
// cannot be resolved after the session was dropped.
asio::awaitable<std::expected<AuthSnapshot, std::string>> refresh_session(const core::App& app);

// The entry point for callers outside the account.
asio::awaitable<std::expected<AuthSnapshot, std::string>> refresh_auth(const core::App& app);

asio::awaitable<core::CommandAnswer> dudadu_refresh(const core::CommandContext& context);

}  // namespace velmo::auth
