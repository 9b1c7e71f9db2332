// The user's local stop of an assistance, and the one teardown of capture, remote control
// and guidance that every stop goes through.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/app.h"

namespace velmo::engine {

inline constexpr std::string_view stop_not_kept_text =
    "La capture est coupée, mais son arrêt ne peut pas être conservé après redémarrage.";

// Records the current session as stopped here (in CapturePolicy and in
// "agent-local-stop.json"), pauses capture and tears capture, control and guidance down.
// "État indisponible.", "Aucune assistance à arrêter.", "Arrêt indisponible.", the data
// folder's text, or stop_not_kept_text when the marker could not be written (the stop is
// then kept in memory only).
std::expected<void, std::string> stop_assistance_locally(const core::App& app);

// The stop before the program quits or hides: stop_assistance_locally with its outcome
// ignored, then the teardown once more. Never fails.
void stop_local_session_on_quit(const core::App& app);

// Remote control released and reset, guidance cleared, the screen-capture state emptied
// (a poisoned lock is skipped).
void stop_screen_capture(const core::App& app);

}  // namespace velmo::engine
