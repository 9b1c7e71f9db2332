// Reading and keeping the desktop session: its expiry rule, the copies other features
// take of it, and the one writer of "dudadu-session.dpapi".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "auth/auth_state.h"
#include "core/app.h"
#include "auth/session_restore.h"

namespace velmo::auth {

inline constexpr std::uint64_t session_lifetime_secs = 2'592'000;     // 30 days
inline constexpr std::uint64_t session_renew_below_secs = 2'588'400;  // 30 days less one hour

// The current Unix time in whole seconds by the App's clock; 0 before 1970.
using auth::unix_now_secs;

// A session counts as expired once its expiry is not later than now.
inline bool expired(const Credential& credential, std::uint64_t now) { return credential.expires <= now; }

// The credential when it has not expired.
std::optional<Credential> unexpired_credential(const core::App& app, std::optional<Credential> credential);

struct SessionAccess {
  std::string origin;
  std::string token;
};
// The held, unexpired, connected session's origin and token; none otherwise (a poisoned
// lock included).
std::optional<SessionAccess> current_session(const core::App& app);

// The compact JSON the file seals: {"token","origin","expires","activeSpace"}.
std::string serialize_credential(const Credential& credential);

// Seals the record and checks that the block opens to it again: the key-store half of a
// save. It may wait on the key store (a locked keyring prompts), so it never runs under
// the AuthState lock.
std::expected<std::string, std::string> seal_session(const core::App& app, const Credential& credential);

// From a coroutine: seal_session on the blocking lane, waiting at most `limit`; a key store
// that keeps silent answers the key store's unavailable text (core::key_store_unavailable_text)
// and its late block is dropped.
asio::awaitable<std::expected<std::string, std::string>> seal_session_within(
    const core::App& app, Credential credential, std::chrono::milliseconds limit = key_store_wait_limit);

// How long a save the user asked for (the sign-in's end, a space switch) waits for the key
// store. A locked keyring asks the user to unlock it, which takes the user's own time: the
// sign-in's own deadline, not the short limit of the saves that run unattended.
inline constexpr std::chrono::milliseconds user_action_key_store_limit{std::chrono::seconds(300)};

// Writes a sealed record to "dudadu-session.dpapi" through an owner-only temporary sibling
// created exclusively; the target changes only by the final rename, and the sibling is
// removed when any later step fails. Touches only the file system: this is the part of a
// save that runs under the AuthState lock, after the caller's generation check.
std::expected<void, std::string> write_sealed_session(const core::App& app, std::string_view sealed);

// seal_session then write_sealed_session on the calling thread, for callers that hold no
// lock and may wait.
std::expected<void, std::string> save_session(const core::App& app, const Credential& credential);

// Deletes the session file; true when it is gone (or never was).
bool delete_session_file(const core::App& app);

}  // namespace velmo::auth
