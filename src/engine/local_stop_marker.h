// The agent's local-stop marker "agent-local-stop.json": the id of the assistance session
// the user stopped on this computer, as one JSON string. A missing file and the literal
// null both mean that no session was stopped. The file is replaced whole (sibling, then
// rename), so an interrupted write leaves the old marker rather than a torn one that
// would stop every later start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"

namespace velmo::engine {

inline constexpr std::string_view local_stop_marker_name = "agent-local-stop.json";

// The content of a marker: the id, or none for null. "Arrêt local invalide." for
// anything but one JSON string or null with blanks around it.
std::expected<std::optional<std::string>, std::string> parse_local_stop_marker(std::string_view text);

// Reads the marker in `folder`: none when it does not exist (or its metadata cannot be
// read); "Arrêt local illisible." when it cannot be read, "Arrêt local invalide." as above.
std::expected<std::optional<std::string>, std::string> read_local_stop_marker(const std::filesystem::path& folder);

// Whether the marker written for `session_id` is one the reader takes back: a session
// whose id would not fit is refused when it comes in, never stored to stop every start.
bool fits_local_stop_marker(std::string_view session_id);

// Writes `session_id` as the marker in `folder`; false when it could not be written (the
// old marker, if any, is then left as it was).
bool write_local_stop_marker(const std::filesystem::path& folder, std::string_view session_id);

// Where a marker that cannot be read is kept: "agent-local-stop.damaged-<ms>.json"
// (keep_damaged_entry_aside).
inline constexpr std::string_view damaged_marker_prefix = "agent-local-stop.damaged-";

// Set-up step: puts the stopped session id of the marker into CapturePolicy. A marker that
// cannot be read (a folder or a named pipe in its place included) or holds anything else
// still means that the user stopped an assistance: it counts as a stop of an unknown
// session (settled by settle_unknown_local_stop), is journalled and kept aside under a name
// of its own, and the start goes on. Failures end the start with the data folder's text or
// "État local verrouillé.".
std::expected<void, std::string> restore_local_stop(const core::App& app);

// Runtime loop, at each cycle's heartbeat attempt, with the session an answer with ok true
// reported (none: no session, no heartbeat sent or no such answer). The first call settles
// a stop of an unknown session: it becomes the stop of the session reported then, in
// memory and in a new marker, so that one is never started or captured, as after any local
// stop; without one the stop is dropped. Later sessions go as usual.
void settle_unknown_local_stop(const core::App& app, const std::optional<std::string>& reported_session_id);

}  // namespace velmo::engine
