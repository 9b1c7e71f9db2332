// Restore of the stored desktop session at set-up: "dudadu-session.dpapi" in the data
// folder, a protected block around the compact JSON of the Credential. A valid, unexpired
// record for this server origin signs the account in (not yet connected); an invalid or
// expired one is deleted; everything else is reported on standard error as one line
// "Velmo ID: <message>" and left on disk.
//
// At set-up the file and the key store are read on the runtime's blocking lane while the
// main loop goes on; a key store that does not answer in time counts as unavailable.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "core/app.h"

namespace velmo::auth {

inline constexpr std::string_view stored_session_name = "dudadu-session.dpapi";
inline constexpr std::uintmax_t stored_session_max_bytes = 16'384;

// Exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_session_token(std::string_view text);

// The record: an object with "token", "origin" (texts), "expires" (unsigned 64-bit) and
// optionally "activeSpace" (text or null); other keys are ignored; a repeated key or a
// missing required one makes it invalid.
std::expected<Credential, std::string> parse_credential(std::string_view bytes);

// The current Unix time in whole seconds by the App's clock (0 before the epoch).
std::uint64_t unix_now_secs(const core::App& app);

// How long the start waits for the restore before it goes on (the key store's lookup may
// wait on a desktop prompt).
inline constexpr std::chrono::milliseconds key_store_wait_limit{5000};

// The restore, all at once, on the calling thread.
void restore_stored_session(const core::App& app);

// The set-up step: the restore runs on the runtime, and `resume` is posted to the main
// thread once it has ended, or after `limit` without the key store's answer, whichever comes
// first (called where it stands when the App has no main thread). A keyring unlocked late at
// login still answers: the restore goes on waiting, and its record signs the account in
// then (the page hears "dudadu:auth-changed"), unless the user has signed in meanwhile.
void restore_stored_session_off_main(const core::App& app, std::function<void()> resume,
                                     std::chrono::milliseconds limit = key_store_wait_limit);

}  // namespace velmo::auth
