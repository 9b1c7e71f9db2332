/*
 * Guards access to the held session and saves it as a sealed file. A save has two halves: sealing,
 * which may wait on the key store and so belongs outside the auth lock, and writing, which touches
 * just the file system. Callers in a coroutine seal with a time limit and write afterwards, while
 * save_session() does both in a row on its own thread. Copies of the plain text and token made for
 * sealing are wiped when the seal ends.
 */
#include "auth/session.h"

#include <filesystem>

#include "common/failure.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/uuid.h"
#include "core/data_folder.h"
#include "core/protected_block.h"
#include "core/runtime.h"
#include "auth/session_restore.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

// The error_code form keeps a failed removal from throwing, so the caller can still report the
// failure that led here.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// Works on its own copy: an expired session yields nothing, but the record it came from is
// unchanged.
std::optional<Credential> unexpired_credential(const core::App& app, std::optional<Credential> credential) {
  if (!credential || expired(*credential, unix_now_secs(app))) return std::nullopt;
  return credential;
}

std::optional<SessionAccess> current_session(const core::App& app) {
  auto record = auth_state(app).lock();
  if (!record || !record->session) return std::nullopt;
  // `connected` is cleared by a failed profile load, so a session can be held and unexpired and
  // still not be given out.
  if (expired(*record->session, unix_now_secs(app)) || !record->connected) return std::nullopt;
  return SessionAccess{record->session->origin, record->session->token};
}

std::string serialize_credential(const Credential& credential) {
  Json json = Json::object();
  json["token"] = credential.token;
  json["origin"] = credential.origin;
  json["expires"] = credential.expires;
  json["activeSpace"] = or_null(credential.active_space);
  return to_json_text(json);
}

// Opens the fresh block and compares it with the plain text, so a key store that seals but cannot
// restore is noticed before the old file is replaced. The plain text holds the token, which is why
// each exit wipes it; the comparison has to come before the wipes.
std::expected<std::string, std::string> seal_session(const core::App& app, const Credential& credential) {
  std::string plain = serialize_credential(credential);
  auto sealed = core::protect_block(app, plain);
  if (!sealed) {
    crypto::wipe(plain);
    return std::unexpected(sealed.error());
  }
  auto opened = core::unprotect_block(app, *sealed);
  if (!opened) {
    crypto::wipe(plain);
    return std::unexpected(opened.error());
  }
  const bool same = *opened == plain;
  crypto::wipe(*opened);
  crypto::wipe(plain);
  if (!same) return Failure(session_protection_unavailable_text);
  return sealed;
}

asio::awaitable<std::expected<std::string, std::string>> seal_session_within(const core::App& app,
                                                                             Credential credential,
                                                                             std::chrono::milliseconds limit) {
  // The work may outlast the wait, so the lambda owns its credential instead of referring to the
  // coroutine's. `mutable` lets it wipe that token once sealed. `app` is held by reference and
  // must outlive the work.
  auto seal = [&app, credential = std::move(credential)]() mutable {
    auto sealed = seal_session(app, credential);
    crypto::wipe(credential.token);
    return sealed;
  };
  auto sealed = co_await core::runtime_for(app).blocking_within(limit, std::move(seal));
  // A key store that keeps silent counts as unavailable; its late block is dropped unwritten.
  if (!sealed) co_return Failure(core::key_store_unavailable_text);
  // The outer result tells whether the wait ended in time; the inner one is seal_session()'s own
  // answer, error included.
  co_return std::move(*sealed);
}

std::expected<void, std::string> write_sealed_session(const core::App& app, std::string_view sealed) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path target = *folder / auth::stored_session_name;
  const auto hex = uuid_v4_simple();
  if (!hex) return Failure(session_not_saved_text);
  const std::filesystem::path temporary = core::protected_temporary_path(target, *hex);
  // Only a file this call created is removed: an exclusive create that failed made none.
  switch (write_private_file(temporary, sealed, true)) {
    case PrivateWrite::Written:
      break;
    case PrivateWrite::Failed:
      remove_quietly(temporary);
      [[fallthrough]];
    case PrivateWrite::NotOpened:
      return Failure(session_not_saved_text);
  }
  // Restricting comes before the rename, so the record has its owner-only access by the time it
  // appears under its final name.
  if (!core::restrict_to_owner(temporary)) {
    remove_quietly(temporary);
    return Failure(session_permissions_failed_text);
  }
  // Renaming replaces the old record in one step; until then a failure leaves the previous file as
  // it was.
  std::error_code renamed;
  std::filesystem::rename(temporary, target, renamed);
  if (renamed) {
    remove_quietly(temporary);
    return Failure(session_not_saved_text);
  }
  // Syncs the folder after the rename because the new name is an entry of the folder, not part of
  // the file's data.
  sync_folder(*folder);
  return {};
}

std::expected<void, std::string> save_session(const core::App& app, const Credential& credential) {
  // Resolving the folder first avoids waiting on the key store for a save that would have nowhere
  // to go.
  const auto folder = core::app_data_folder(app);
  if (!folder) return std::unexpected(folder.error());
  auto sealed = seal_session(app, credential);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return write_sealed_session(app, *sealed);
}

// Removing a missing file sets no error and so answers true; a folder that cannot be resolved
// answers false.
bool delete_session_file(const core::App& app) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return false;
  std::error_code error;
  std::filesystem::remove(*folder / auth::stored_session_name, error);
  return !error;
}

}  // namespace velmo::auth
