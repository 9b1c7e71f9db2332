/*
 * Moves the session to another space once the server has answered for it. The credential and its
 * generation are copied under the state lock, the request and the key store are waited on without
 * it, and the generation is compared again before anything is stored, so a sign-out or another
 * switch in between wins over this one. File, memory and generation then change under one lock,
 * after which the remote states are reset and the new snapshot is returned.
 */
#include "auth/switch_space.h"

#include <optional>

#include "common/failure.h"
#include "auth/auth_snapshot.h"
#include "auth/auth_state.h"
#include "auth/desktop_api.h"
#include "auth/refresh.h"
#include "auth/session.h"
#include "auth/sign_out.h"
#include "core/handoffs.h"
#include "core/arguments.h"
#include "core/server_origin.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

// Written as ASCII ranges, so the locale has no say and the bytes of a letter such as "é" are
// refused.
bool is_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A missing "activeSpace", or an id that is not a string, counts as a refusal. The match is exact:
// "client:a" does not confirm "client:A".
bool confirms(const Json& profile, std::string_view space) {
  const auto active = profile.find("activeSpace");
  if (active == profile.end() || !active->is_object()) return false;
  const auto id = active->find("id");
  return id != active->end() && id->is_string() && id->get_ref<const std::string&>() == space;
}

asio::awaitable<core::CommandAnswer> switch_space(const core::App& app, std::string space) {
  if (!check_requested_space(space)) co_return Failure(space_incorrect_text);
  std::optional<Credential> session;
  std::uint64_t generation = 0;
  {
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    session = unexpired_credential(app, record->session);
    if (!session) co_return Failure(sign_in_first_text);
    generation = record->generation;
  }
  auto client = core::build_http_client();
  if (!client) co_return std::unexpected(client.error());
  http::Request request = core::new_backend_request("GET", desktop_api_url(session->origin, "bootstrap"));
  add_desktop_headers(request, session->token, space);
  // A 401 is handled without its body; other statuses are read as JSON, since an error answer may
  // carry the server's own text.
  auto plan = [](std::uint16_t status) { return status == 401 ? BodyRead::Skip : BodyRead::Json; };
  auto sent = co_await send_desktop_request(app, *client, std::move(request), plan);
  if (!sent) co_return Failure(space_unreachable_text);
  if (sent->status == 401) {
    // Only the session this request was made for is ended: a newer one stays signed in.
    {
      auto record = auth_state(app).lock();
      if (!record) co_return Failure(auth_unavailable_text);
      // The inner braces release the lock before sign_out, which takes it again itself.
      if (record->generation != generation) co_return Failure(interrupted_text);
    }
    (void)co_await sign_out(app);
    co_return Failure(session_expired_text);
  }
  auto value = read_json_answer(*sent);
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(server_error_text(*value, space_not_accessible_text));
  }
  auto profile = validate_bootstrap_profile(std::move(*value));
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  if (!confirms(*profile, space)) co_return Failure(space_not_confirmed_text);

  // Changed on a copy, so a failed seal leaves the session in its old space.
  Credential updated = *session;
  updated.active_space = space;
  // Sealed before the lock is taken: the key store may keep the user waiting on its prompt.
  auto sealed = co_await seal_session_within(app, updated, user_action_key_store_limit);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  AuthSnapshot snapshot;
  {
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    // A sign-out during the wait raises the generation, say from 4 to 5; storing now would bring
    // the ended session back.
    if (record->generation != generation) co_return Failure(interrupted_text);
    // The file goes first: when it cannot be written, the state in memory is still untouched.
    if (auto saved = write_sealed_session(app, *sealed); !saved) co_return std::unexpected(std::move(saved.error()));
    record->generation += 1;
    record->session = std::move(updated);
    record->signed_in = true;
    record->connected = true;
    record->profile = std::move(*profile);
    record->error.reset();
    record->profile_refreshed_at = unix_now_secs(app);
    snapshot = AuthSnapshot{record->signed_in, record->connected, record->pending, record->error, record->profile};
  }
  core::handoffs(app).reset_remote_states(app);
  co_return write_auth_snapshot(snapshot);
}

}  // namespace

// "client:" is 7 characters long, so "client:ab-1" leaves "ab-1" to check, while "client:" alone
// leaves nothing and is refused.
bool check_requested_space(std::string_view space) {
  if (space == "personal") return true;
  if (!space.starts_with("client:")) return false;
  const std::string_view id = space.substr(7);
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (!is_id_character(c)) return false;
  }
  return true;
}

asio::awaitable<core::CommandAnswer> dudadu_switch_space(const core::CommandContext& context) {
  auto space = core::Arguments(context.name, context.args).text("space");
  if (!space) co_return std::unexpected(std::move(space.error()));
  co_return co_await switch_space(context.app, std::move(*space));
}

}  // namespace velmo::auth
