// Restore of the stored desktop session at set-up: "dudadu-session.dpapi" in the data
// folder, a protected block around the compact JSON of the Credential. A valid, unexpired
// record for this server origin signs the account in (not yet connected); an invalid or
// expired one is deleted; everything else is reported on standard error as one line
// "Velmo ID: <message>" and left on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "core/app.h"

namespace velmo::core {

inline constexpr std::string_view stored_session_name = "dudadu-session.dpapi";
inline constexpr std::uintmax_t stored_session_max_bytes = 16'384;

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_session_token(std::string_view text);

// The record: an object with "token", "origin" (texts), "expires" (unsigned 64-bit) and
// optionally "activeSpace" (text or null); other keys are ignored; a repeated key or a
// missing required one makes it invalid.
std::expected<auth::Credential, std::string> parse_credential(std::string_view bytes);

// The current Unix time in whole seconds by the App's clock (0 before the epoch).
std::uint64_t unix_now_secs(const App& app);

void restore_stored_session(const App& app);

}  // namespace velmo::core
