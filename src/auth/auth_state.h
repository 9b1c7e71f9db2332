// The desktop session as every account feature shares it: one lock over the record. The
// first five fields are what the page sees (the sign-in snapshot).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/cancel_flag.h"
#include "common/guarded.h"
#include "common/json.h"
#include "core/app.h"

namespace velmo::auth {

// The stored session, serialised in member order: token, origin, expires, activeSpace.
struct Credential {
  std::string token;                        // 43 characters of A-Z, a-z, 0-9, "-", "_"
  std::string origin;                       // the validated server origin it was issued for
  std::uint64_t expires = 0;                // Unix seconds
  std::optional<std::string> active_space;  // "personal" or "client:<id>"
  bool operator==(const Credential&) const = default;
};

struct AuthRecord {
  std::optional<std::string> error;  // last sign-in or profile-load failure, for the user
  std::optional<Json> profile;       // the last bootstrap profile, whole
  bool signed_in = false;            // a session is held
  bool connected = false;            // the last profile load of that session succeeded
  bool pending = false;              // a sign-in attempt is running
  std::optional<Credential> session;
  std::uint64_t generation = 0;  // bumped whenever the session is replaced or ended
  // The running sign-in attempt's cancel flag, shared with that attempt.
  std::shared_ptr<CancelFlag> login_cancel;
  std::uint64_t profile_refreshed_at = 0;  // Unix seconds; 0 when never
};

class AuthState : public Guarded<AuthRecord> {};

inline AuthState& auth_state(const core::App& app) { return app.get<AuthState>(); }

}  // namespace velmo::auth
