/*
 * Copies the visible update fields out of the locked record, then turns the copy into JSON for the
 * page. The lock ends with the first step, so no JSON is built under it.
 */
#include "updates/update_snapshot.h"

#include "common/failure.h"
#include "updates/update_state.h"

namespace velmo::updates {

std::expected<UpdateSnapshot, std::string> update_snapshot(const core::App& app) {
  auto record = update_state(app).record.lock();
  if (!record) return Failure(updates_unavailable_text);
  // Fields are matched by position: version and error share a type, so swapping them would still
  // compile.
  return UpdateSnapshot{record->status, record->version, record->last_check_at_ms, record->error};
}

Json write_update_snapshot(const UpdateSnapshot& snapshot) {
  Json json = Json::object();
  json["status"] = snapshot.status;
  json["version"] = or_null(snapshot.version);
  json["lastCheckAtMs"] = or_null(snapshot.last_check_at_ms);
  json["error"] = or_null(snapshot.error);
  return json;
}

core::CommandAnswer dudadu_update_snapshot(const core::CommandContext& context) {
  auto snapshot = update_snapshot(context.app);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return write_update_snapshot(*snapshot);
}

}  // namespace velmo::updates
