/*
 * Copies the visible part of the shared session record and writes it as JSON. The lock is held
 * only for the copy; the JSON is built from it afterwards.
 */
#include "auth/auth_snapshot.h"

#include "common/failure.h"
#include "auth/auth_state.h"

namespace velmo::auth {

std::expected<AuthSnapshot, std::string> auth_snapshot(const core::App& app) {
  auto record = auth_state(app).lock();
  if (!record) return Failure(auth_unavailable_text);
  // The order must follow the members of AuthSnapshot: the first three are all bool, so a swap
  // would still compile.
  return AuthSnapshot{record->signed_in, record->connected, record->pending, record->error, record->profile};
}

Json write_auth_snapshot(const AuthSnapshot& snapshot) {
  Json json = Json::object();
  json["signedIn"] = snapshot.signed_in;
  json["connected"] = snapshot.connected;
  json["pending"] = snapshot.pending;
  json["error"] = or_null(snapshot.error);
  json["profile"] = or_null(snapshot.profile);
  return json;
}

core::CommandAnswer dudadu_auth_snapshot(const core::CommandContext& context) {
  auto snapshot = auth_snapshot(context.app);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return write_auth_snapshot(*snapshot);
}

}  // namespace velmo::auth
