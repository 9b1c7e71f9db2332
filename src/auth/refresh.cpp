/*
 * Loads the account's profile with the held session and folds the answer into the shared auth
 * record. The session and its generation are copied under the lock, the exchange runs with the
 * lock released, and the answer is applied only if the generation is still the same. An expired or
 * refused session is dropped from memory and its stored file removed, while a successful load may
 * extend the expiry, which is then sealed and saved after the record has been updated. Failures of
 * the exchange itself travel in the snapshot's error text, not as an error of the call.
 */
#include "auth/refresh.h"

#include <array>
#include <optional>

#include "common/failure.h"
#include "auth/auth_state.h"
#include "auth/desktop_api.h"
#include "common/crypto.h"
#include "auth/session.h"
#include "core/handoffs.h"
#include "core/data_folder.h"
#include "core/server_origin.h"
#include "auth/session_restore.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

bool is_list_of_at_most_200(const Json& profile, std::string_view name) {
  const auto it = profile.find(name);
  return it != profile.end() && it->is_array() && it->size() <= 200;
}

// The size counts bytes, not letters: 600 two-byte UTF-8 letters are 1,200 bytes and fail.
bool is_user_text(const Json& user, std::string_view name) {
  const auto it = user.find(name);
  if (it == user.end() || !it->is_string()) return false;
  const auto size = it->get_ref<const std::string&>().size();
  return size >= 1 && size <= 1000;
}

// Checks presence, types and sizes, not content: empty lists pass, and so does a technician whose
// `available` is false.
bool is_complete_profile(const Json& value) {
  if (!value.is_object()) return false;
  constexpr std::array<std::string_view, 6> lists = {"organizations", "services",     "equipment",
                                                     "devices",       "entitlements", "permissions"};
  for (const auto name : lists) {
    if (!is_list_of_at_most_200(value, name)) return false;
  }
  const auto user = value.find("user");
  if (user == value.end() || !user->is_object()) return false;
  if (!is_user_text(*user, "id") || !is_user_text(*user, "name") || !is_user_text(*user, "email")) return false;
  const auto technician = value.find("technician");
  if (technician == value.end() || !technician->is_object()) return false;
  const auto available = technician->find("available");
  return available != technician->end() && available->is_boolean();
}

AuthSnapshot snapshot_of(const AuthRecord& record) {
  return AuthSnapshot{record.signed_in, record.connected, record.pending, record.error, record.profile};
}

}  // namespace

std::expected<Json, std::string> validate_bootstrap_profile(Json value) {
  if (!is_complete_profile(value)) return Failure(profile_incomplete_text);
  return value;
}

asio::awaitable<std::expected<AuthSnapshot, std::string>> refresh_session(const core::App& app) {
  std::optional<Credential> session;
  std::uint64_t generation = 0;
  {
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    session = record->session;
    generation = record->generation;
  }
  // Having no session is not a failure: the present snapshot is answered and no request goes out.
  if (!session) co_return auth_snapshot(app);

  auto client = core::build_http_client();
  if (!client) co_return std::unexpected(client.error());
  http::Request request = core::new_backend_request("GET", desktop_api_url(session->origin, "bootstrap"));
  const auto space = space_header_value(session->active_space);
  add_desktop_headers(request, session->token, space ? std::optional<std::string_view>(*space) : std::nullopt);
  // The session's expiry is judged once the exchange has ended; the body read depends on it.
  bool drop = false;
  // Runs when the status is known and reports back through `drop`, a local of the coroutine that
  // outlives the awaited call. A 200 that arrives at or after the expiry still sets `drop`, so its
  // body is read as a refusal and not as a profile.
  auto plan = [&app, &drop, expires = session->expires](std::uint16_t status) {
    drop = expires <= unix_now_secs(app) || status == 401;
    return status >= 200 && status <= 299 && !drop ? BodyRead::Json : BodyRead::Detail;
  };
  auto sent = co_await send_desktop_request(app, *client, std::move(request), plan);

  std::expected<Json, std::string> result = Failure(std::string());
  // An exchange that failed leaves no answer to judge, so the expiry alone decides here: being
  // offline does not end an unexpired session.
  if (!sent) {
    drop = session->expires <= unix_now_secs(app);
    result = Failure(std::string(refresh_network_error_text) + sent.error());
  } else if (sent->status >= 200 && sent->status <= 299 && !drop) {
    // A 2xx answer that is unreadable or incomplete becomes a failure with `drop` still false: the
    // session stays, but its profile is cleared below.
    auto value = read_json_answer(*sent);
    result = value ? validate_bootstrap_profile(std::move(*value)) : std::move(value);
  } else {
    result = Failure(std::string(refresh_refused_before_status) + std::to_string(sent->status) +
                     std::string(refresh_refused_after_status) + refusal_detail(*sent));
  }

  AuthSnapshot snapshot;
  std::optional<Credential> renewed;  // the session whose new expiry goes to the file
  {
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    // The record moved on during the exchange, so this answer belongs to an older state. It is
    // discarded and the newer state is answered untouched.
    if (record->generation != generation) co_return snapshot_of(*record);
    if (drop) {
      // Raising the generation makes other exchanges begun with the dropped session see the change
      // and discard their answers.
      record->generation += 1;
      record->session.reset();
      record->profile.reset();
      record->error.reset();
      record->signed_in = false;
      record->connected = false;
      record->pending = false;
      // The record is already cleared at this point, so a folder that cannot be resolved still
      // leaves the session ended in memory.
      const auto folder = core::app_data_folder(app);
      if (!folder) co_return std::unexpected(folder.error());
      std::error_code ignored;
      std::filesystem::remove(*folder / auth::stored_session_name, ignored);
    }
    // A dropped session cannot reach this branch, since both ways of setting `drop` also leave a
    // failure in `result`.
    if (result) {
      record->connected = true;
      record->profile = std::move(*result);
      record->error.reset();
      const std::uint64_t now = unix_now_secs(app);
      record->profile_refreshed_at = now;
      // Renews once more than an hour of the 30 days is used: with 2,588,399 seconds left the
      // expiry moves to the full 2,592,000, with 2,588,400 it stays. Frequent loads therefore do
      // not each cause a sealed write.
      if (record->session && record->session->expires < now + session_renew_below_secs) {
        record->session->expires = now + session_lifetime_secs;
        renewed = record->session;
      }
    } else {
      record->connected = false;
      record->profile.reset();
      record->error = std::move(result.error());
      record->profile_refreshed_at = 0;
    }
    snapshot = snapshot_of(*record);
  }
  if (renewed) {
    // Sealed off the lock (the key store may keep it waiting), written only while the
    // same session still holds. A save that fails keeps the new expiry in memory; the
    // file keeps the old one.
    auto sealed = co_await seal_session_within(app, *renewed);
    if (sealed) {
      auto record = auth_state(app).lock();
      // The seal was awaited without the lock, so both the generation and the credential are
      // compared again before the file is replaced.
      if (record && record->generation == generation && record->session == renewed) {
        (void)write_sealed_session(app, *sealed);
      }
    }
    crypto::wipe(renewed->token);
  }
  // Both hand-offs run after the lock's scope has closed, working from the copied snapshot and
  // `drop`.
  if (!snapshot.connected) core::handoffs(app).reset_remote_states(app);
  if (drop) core::handoffs(app).purge_owned_notifications(app);
  co_return snapshot;
}

asio::awaitable<std::expected<AuthSnapshot, std::string>> refresh_auth(const core::App& app) {
  co_return co_await refresh_session(app);
}

asio::awaitable<core::CommandAnswer> dudadu_refresh(const core::CommandContext& context) {
  auto snapshot = co_await refresh_auth(context.app);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  co_return write_auth_snapshot(*snapshot);
}

}  // namespace velmo::auth
