// The user-visible copy of the desktop session (signed in, connected, pending, last error,
// profile) and the command that answers it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "auth/auth_texts.h"

namespace velmo::auth {

struct AuthSnapshot {
  bool signed_in = false;
  bool connected = false;
  bool pending = false;
  std::optional<std::string> error;
  std::optional<Json> profile;
  bool operator==(const AuthSnapshot&) const = default;
};

// The first five fields of AuthState, copied under its lock.
std::expected<AuthSnapshot, std::string> auth_snapshot(const core::App& app);

// {signedIn, connected, pending, error, profile}; error and profile null when absent.
Json write_auth_snapshot(const AuthSnapshot& snapshot);

core::CommandAnswer dudadu_auth_snapshot(const core::CommandContext& context);

}  // namespace velmo::auth
