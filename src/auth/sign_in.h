// The sign-in: the compatibility check with the server, the PKCE values and the authorize
// address, the sign-in window's navigation filter, and the task that waits for the
// loopback redirect, exchanges the code for a session and ends the attempt.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/loopback_listener.h"
#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "platform/web_view.h"
#include "auth/auth_texts.h"

namespace velmo::auth {

inline constexpr std::string_view login_client_id = "velmo-dudadu";
inline constexpr std::string_view redirect_path = "/velmo-auth";
inline constexpr std::string_view authorize_path = "/dudadu/connexion";
inline constexpr std::size_t compatibility_body_limit = 4'096;

// Three "."-separated unsigned 32-bit decimals (one optional "+" each, leading zeros kept).
std::optional<std::array<std::uint32_t, 3>> parse_version_triple(std::string_view text);
// True when this application is older than `minimum`, or `minimum` does not parse.
bool version_below_minimum(std::string_view minimum);

// GET {origin}/api/desktop/v1/compatibility with no header, judged by its rules.
asio::awaitable<std::expected<void, std::string>> check_compatibility(const core::App& app, std::string origin);

struct Pkce {
  std::string state;      // 43 URL-safe base64 characters
  std::string verifier;   // 43
  std::string challenge;  // base64url(SHA-256(verifier)), 43
};
// Fresh values from the system random source; none when it fails.
std::optional<Pkce> make_pkce();
std::string code_challenge(std::string_view verifier);

// "{origin}/dudadu/connexion?client_id=…&redirect_uri=…&state=…&code_challenge=…"; none
// when the address does not parse.
std::optional<std::string> authorize_url(std::string_view origin, std::string_view redirect_uri, const Pkce& pkce);

// The sign-in window goes only to the server's origin or to the redirect address (any
// query, no fragment); nowhere with a user name or a password.
bool login_navigation_allowed(std::string_view origin, std::string_view redirect_uri, std::string_view target);

// The sign-in window's close request: a still-pending attempt of `generation` is
// cancelled ("Connexion annulée."); the close is never prevented. Main thread.
void on_login_window_event(const core::App& app, std::uint64_t generation, const platform::WindowEvent& event);

// Builds and shows "velmo-login-<generation>" on the authorize address, with the
// navigation filter, new windows refused and the close handling above. Waits for the main
// thread on the blocking lane.
asio::awaitable<std::expected<void, std::string>> open_login_window(const core::App& app, std::string url,
                                                                    std::string origin, std::string redirect_uri,
                                                                    std::uint64_t generation);

// The command: compatibility, listener, PKCE, the attempt marked in AuthState, the window,
// then login_flow started; answers null while the attempt runs.
asio::awaitable<core::CommandAnswer> dudadu_begin_login(const core::CommandContext& context);
// The same for a validated server origin.
asio::awaitable<core::CommandAnswer> begin_login(const core::App& app, std::string origin);

// Everything one attempt hands to its task.
struct SignInAttempt {
  LoopbackSocket listener;
  std::string state;
  std::string verifier;
  std::string redirect_uri;
  std::string origin;
  std::shared_ptr<CancelFlag> cancel;
  std::uint64_t generation = 0;
};

// Ends attempt `generation` with `text` when it is still the current one; its window is
// closed first (without a close request, so the text stays).
void fail_login(const core::App& app, std::uint64_t generation, std::string text);

// The exchange body, compact, members sorted.
std::string exchange_body(std::string_view code, std::string_view redirect_uri, std::string_view verifier);

// Waits for the listener on the long-job lane, exchanges the code, stores the session,
// closes the window, loads the profile and emits "dudadu:auth-changed". A token that
// cannot be kept is revoked before the failure is reported.
asio::awaitable<void> login_flow(const core::App& app, SignInAttempt attempt);

}  // namespace velmo::auth
