// The one way up the layers. A folder calls the folders below it directly (an include);
// a call to a module above it is an entry of this table, filled by the module that owns
// the entry when it registers (see core/module_registry.h). No entry has a default: start-
// up refuses to go on, naming the entry, while one is left empty, as it does for a missing
// command. Tests that run without the modules place the explicit inert_handoffs().
//
// The layers, from the ground up: common < platform < core < technical < auth <
// {web_view, control, pilot} < guidance < engine < updates < health < backup < the
// composition root (main.cpp, modules.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "platform/tray_icon.h"

namespace velmo::core {

// A notice given whole (not from the catalogue): its texts, its section of the page and its
// category, which picks the preference switch ("HEALTH", "ASSISTANCE", "UPDATE", "INFORMATION").
struct NoticeText {
  std::string_view title;
  std::string_view message;
  std::string_view section;
  std::string_view category;
};

// The agent's enrolment record of this computer, "agent-enrollment.json" (engine/enrollment.h).
struct EnrollmentState {
  std::string device_id;
  std::string server_base;
  std::string public_key;
};

// What the health snapshot shows of the backup: a copy of the cached backup settings
// (none while nothing has loaded or saved them in this run) and whether a backup runs now.
struct CachedBackupSettings {
  bool enabled = false;
  std::optional<std::uint64_t> last_attempt_ms;
  std::optional<std::uint64_t> last_success_ms;
  std::optional<std::uint64_t> last_failure_ms;
  std::optional<std::uint64_t> last_bytes;
  std::optional<std::string> last_error;
};

struct BackupFacts {
  std::optional<CachedBackupSettings> settings;  // none: unfilled, poisoned or empty cache
  bool running = false;
};

struct Handoffs {
  // ---- engine (the agent) ----
  // An assistance in progress on this computer is stopped locally and capture, control and
  // guidance end, before the program quits or its window hides. Never fails. Main thread.
  // Filled by engine::stop_local_session_on_quit (engine/local_stop.h).
  std::function<void(const App&)> stop_local_session_on_quit;
  // The same stop, its outcome ignored, for a sign-out. Blocking (the marker file).
  // Filled by engine::stop_assistance_locally (engine/local_stop.h), its answer dropped.
  std::function<void(const App&)> stop_assistance_locally;
  // Capture, control and guidance torn down; the remote session forgotten, the server and
  // the transport marked off. Never called with the AuthState lock held. Any thread.
  // Filled by engine::reset_remote_states (engine/local_stop.h).
  std::function<void(const App&)> reset_remote_states;
  // The capture gate: the identifier of the ACTIVE session that may be captured now, or the
  // French text saying why not; and the session's capabilities. Called with no lock held.
  // Filled by engine::authorize_capture (engine/capture_gates.h).
  std::function<std::expected<std::string, std::string>(const App&)> authorize_capture;
  // Filled by engine::capability_authorized (engine/capture_gates.h).
  std::function<bool(const App&, std::string_view key)> capability_authorized;
  // An assistance is in progress (the remote session's status says so); false when the
  // state cannot be read.
  // Filled by engine::assistance_in_progress (engine/remote_runtime_state.h).
  std::function<bool(const App&)> assistance_in_progress;
  // The remote session carries the guidance grant `grant_id` and its consent.
  // Filled by engine::register_module, from the remote session's grant (engine/engine_commands.cpp).
  std::function<bool(const App&, std::string_view grant_id)> guidance_grant_consented;
  // The enrolment record: none when the computer is not enrolled; an error text when the
  // record cannot be read or belongs to another environment.
  // Filled by engine::load_agent_enrollment (engine/enrollment.h).
  std::function<std::expected<std::optional<EnrollmentState>, std::string>(const App&)> read_enrollment;
  // Enrols the computer with the agent API at `server_base` using a one-time code; `name`
  // none lets the enrolment choose the device name. Blocking (it talks to the server).
  // Filled by engine::enroll_agent (engine/enrollment.h).
  std::function<std::expected<EnrollmentState, std::string>(const App&, const std::string& server_base,
                                                            const std::string& code, std::optional<std::string> name)>
      enroll_agent;
  // Whether `origin` is this build's server origin, for an enrolment or a sign-in: nothing,
  // or the text that refuses it.
  // Filled by engine::check_enrollment_origin (engine/enrollment.h).
  std::function<std::expected<void, std::string>(const App&, std::string_view origin)> check_enrollment_origin;

  // ---- guidance ----
  // The guide frame is removed and the guidance overlay hidden. Main thread or runtime.
  // Filled by guidance::clear_guidance (guidance/guidance_overlay.h).
  std::function<void(const App&)> clear_guidance;

  // ---- control ----
  // Buttons a technician still holds are let go and control is switched off, unless the
  // control lock is poisoned or stays taken past `limit`. Any thread.
  // Filled by control::release_remote_control_within (control/control_release.h).
  std::function<void(const App&, std::chrono::milliseconds limit)> release_remote_control;

  // ---- web_view ----
  // The page's web session is forgotten (last path, signed-in mark) and the portal's child
  // view closed, when the desktop session ends. Any thread.
  // Filled by web_view::forget_web_session (web_view/portal_view.h).
  std::function<void(const App&)> forget_web_session;

  // ---- health (computer care) ----
  // Posts the catalogue notice `code` under `key`, unless that key is still cooling down or
  // the notice is refused; silent either way. Any thread.
  // Filled by health::send_notification (health/notification_center.h).
  std::function<void(const App&, std::string_view code, std::string_view key, std::uint64_t cooldown_seconds)>
      send_notification;
  // Posts `notice` under `key` by the same rules as a catalogue notice. Any thread.
  // Filled by health::post_notice through post_given_notice (health/health_commands.cpp).
  std::function<void(const App&, const NoticeText& notice, std::string_view key, std::uint64_t cooldown_seconds)>
      post_notice;
  // The status-bar icon's handlers, by menu entry id and icon event. Main thread.
  // Filled by health::on_tray_menu_event and health::on_tray_icon_event (health/status_bar_handlers.h).
  std::function<void(const App&, std::string_view item_id)> on_tray_menu_event;
  std::function<void(const App&, const platform::TrayIconEvent& event)> on_tray_icon_event;
  // Drops the consent-request notices from the notice history.
  // Filled by health::clear_consent_notices (health/notification_center.h).
  std::function<void(const App&)> clear_consent_notices;
  // The main window no longer stays on top nor asks for attention.
  // Filled by health::clear_window_attention (health/status_bar_handlers.h).
  std::function<void(const App&)> clear_window_attention;
  // The status-bar tooltip follows assistance_in_progress.
  // Filled by health::refresh_tray_tooltip (health/status_bar_handlers.h).
  std::function<void(const App&)> refresh_tray_tooltip;
  // Removes the notices that came from the provider's feed and their "backend:" cooldowns,
  // then saves the centre (its outcome ignored). A poisoned lock does nothing.
  // Filled by health::purge_owned_notifications (health/notification_center.h).
  std::function<void(const App&)> purge_owned_notifications;
  // The user lets health data be shared (false on a poisoned lock).
  // Filled by health::sharing_enabled, the preferences' switch (health/health_commands.cpp).
  std::function<bool(const App&)> health_sharing_enabled;

  // ---- backup ----
  // The backup's facts for the health snapshot. Never blocks.
  // Filled by backup::cached_backup_facts (backup/backup_commands.cpp).
  std::function<BackupFacts(const App&)> backup_facts;

  // ---- updates ----
  // Whether the relaunch record of an update installed while hidden asks for a hidden start
  // (the record is read once). Main thread.
  // Filled by updates::relaunch_record_says_hidden (updates/relaunch_record.h).
  std::function<bool(const App&)> relaunch_record_says_hidden;
};

// The names of the entries left empty, in the table's order.
std::vector<std::string_view> unfilled_handoffs(const Handoffs& handoffs);

// Every entry filled with a call that does nothing or gives the cautious answer (nothing
// is captured, no enrolment, no notice, no backup): for runs of core or of one module
// without the others, such as tests.
Handoffs inert_handoffs();

// The hand-offs placed in `app`; start-up always places them (a missing table is a
// programming error).
const Handoffs& handoffs(const App& app);

// Changes entries of the hand-offs placed in `app`, for tests that stand in for a module's
// answer; while the App is filled, before any thread reads it.
void change_handoffs(App& app, const std::function<void(Handoffs&)>& change);

}  // namespace velmo::core
