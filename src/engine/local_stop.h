// The user's local stop of an assistance, the privacy pause, and the one teardown of
// capture, remote control and guidance that every stop, pause and lost session goes
// through.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/app.h"
#include "engine/runtime_snapshot.h"
#include "engine/engine_texts.h"

namespace velmo::engine {

// Records the current session as stopped here (in CapturePolicy and in
// "agent-local-stop.json"), pauses capture, tears capture, control and guidance down and
// clears the consent notices and the window's attention; answers the fresh snapshot.
// "État indisponible.", "Aucune assistance à arrêter.", "Arrêt indisponible.", the data
// folder's text (the stop is then kept in memory, nothing torn down), or
// stop_not_kept_text when the marker could not be written (everything else was done).
std::expected<RuntimeSnapshot, std::string> stop_assistance_locally(const core::App& app);

// The stop before the program quits or hides: stop_assistance_locally with its outcome
// ignored, then the teardown once more. Never fails.
void stop_local_session_on_quit(const core::App& app);

// The privacy pause of the ACTIVE session, in both directions; a stopped session cannot
// be resumed. Answers the fresh snapshot.
std::expected<RuntimeSnapshot, std::string> set_capture_paused(const core::App& app, bool paused);

// Remote control released and reset, guidance cleared, the screen-capture state emptied
// (a poisoned lock is skipped).
void stop_screen_capture(const core::App& app);

// The hand-off of a desktop session that ends or can no longer be trusted: capture,
// control and guidance torn down; the remote session forgotten, the server and the
// transport marked off (the last heartbeat and error stay). A poisoned lock skips its
// step.
void reset_remote_states(const core::App& app);

}  // namespace velmo::engine
