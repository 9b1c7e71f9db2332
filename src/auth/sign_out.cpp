/*
 * Takes the credential out of the shared auth state under its lock, so that the rest of the work
 * runs on a private copy and no lock is held across a wait. Raising the generation in the same
 * locked step tells work begun earlier that its session is gone. The stored file is erased next,
 * and only then is the server asked; a file that could not be erased is noted and does not hold
 * back the revocation.
 */
#include "auth/sign_out.h"

#include <filesystem>
#include <optional>

#include "common/failure.h"
#include "auth/auth_snapshot.h"
#include "auth/auth_state.h"
#include "auth/desktop_api.h"
#include "auth/windows.h"
#include "common/crypto.h"
#include "core/handoffs.h"
#include "core/data_folder.h"
#include "core/runtime.h"
#include "core/server_origin.h"
#include "auth/session_restore.h"

namespace velmo::auth {
namespace {

// Asks the server to revoke `old`; true when it confirmed (2xx, or 401 for a token it no
// longer knows).
asio::awaitable<std::expected<bool, std::string>> revoke(const core::App& app, const Credential& old) {
  auto client = core::build_http_client();
  if (!client) co_return std::unexpected(client.error());
  http::Request request = core::new_backend_request("POST", desktop_api_url(old.origin, "logout"));
  add_desktop_headers(request, old.token);
  auto sent =
      co_await send_desktop_request(app, *client, std::move(request), [](std::uint16_t) { return BodyRead::Skip; });
  // No answer at all counts as unconfirmed, not as an error: 204 and 401 give true, 500 or a
  // failed send gives false, and the error side carries only a client that could not be built.
  co_return sent && ((sent->status >= 200 && sent->status <= 299) || sent->status == 401);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> sign_out(const core::App& app) {
  const core::Handoffs& up = core::handoffs(app);
  up.forget_web_session(app);
  (void)co_await core::runtime_for(app).blocking([&app, &up] { up.stop_assistance_locally(app); });

  std::optional<Credential> old;
  {
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    // The label is built from the current generation, so the window is closed before the number
    // moves: at 7 this names "velmo-login-7", and the next line makes it 8.
    close_login_window(app, record->generation);
    record->generation += 1;
    if (auto cancel = std::exchange(record->login_cancel, nullptr)) cancel->store(true);
    record->error.reset();
    record->profile.reset();
    record->signed_in = false;
    record->connected = false;
    record->pending = false;
    record->profile_refreshed_at = 0;
    old = std::exchange(record->session, std::nullopt);
  }
  core::handoffs(app).reset_remote_states(app);
  core::handoffs(app).purge_owned_notifications(app);

  std::optional<std::string> message;
  const auto folder = core::app_data_folder(app);
  if (folder) {
    auto erase = [path = *folder / auth::stored_session_name] {
      std::error_code error;
      if (!std::filesystem::exists(path, error)) return true;
      return std::filesystem::remove(path, error) && !error;
    };
    if (!co_await core::runtime_for(app).blocking(std::move(erase))) message = std::string(file_not_erased_text);
  }
  // With no session in memory there is no token to revoke, so the folder and the file alone decide
  // the result.
  if (!old) {
    if (!folder) co_return std::unexpected(folder.error());
    if (message) co_return std::unexpected(std::move(*message));
    co_return std::expected<void, std::string>{};
  }

  // The token in memory is revoked even when the folder is unknown: the file left behind
  // must not stay usable.
  auto confirmed = co_await revoke(app, *old);
  // The request above needed the token, so it is wiped only here, ahead of the returns below.
  crypto::wipe(old->token);
  if (!folder) {
    std::string text = folder.error() + " " + std::string(file_kept_text);
    if (!confirmed || !*confirmed) text += " " + std::string(revocation_not_confirmed_text);
    co_return std::unexpected(std::move(text));
  }
  if (!confirmed) co_return std::unexpected(confirmed.error());
  if (!*confirmed) co_return Failure(revocation_unconfirmed_text);
  if (message) co_return std::unexpected(std::move(*message));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<core::CommandAnswer> dudadu_logout(const core::CommandContext& context) {
  auto outcome = co_await sign_out(context.app);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Json(nullptr);
}

}  // namespace velmo::auth
