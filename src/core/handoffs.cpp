/*
 * Checks, stands in for, reads and replaces the table of calls that lower layers make into higher
 * ones. Start-up can pass a filled table to the check and refuse to go on if names come back,
 * while tests can place the inert table and then swap single entries. Reading and changing both go
 * through the one const table held by the App, so it must be placed before either is used.
 */
#include "core/handoffs.h"

#include <memory>
#include <utility>
#include "common/failure.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {}  // namespace

// A new entry needs a line here, one in inert_handoffs and a higher count in the assertion below,
// which compares sizes only. The returned views point to string literals, so they outlive `h`.
std::vector<std::string_view> unfilled_handoffs(const Handoffs& h) {
  std::vector<std::string_view> missing;
  // Generic because the entries have different signatures; an empty std::function tests false
  // whatever its signature.
  const auto note = [&missing](const auto& entry, std::string_view name) {
    if (!entry) missing.push_back(name);
  };
  note(h.stop_local_session_on_quit, "stop_local_session_on_quit");
  note(h.stop_assistance_locally, "stop_assistance_locally");
  note(h.reset_remote_states, "reset_remote_states");
  note(h.authorize_capture, "authorize_capture");
  note(h.capability_authorized, "capability_authorized");
  note(h.assistance_in_progress, "assistance_in_progress");
  note(h.guidance_grant_consented, "guidance_grant_consented");
  note(h.read_enrollment, "read_enrollment");
  note(h.enroll_agent, "enroll_agent");
  note(h.check_enrollment_origin, "check_enrollment_origin");
  note(h.clear_guidance, "clear_guidance");
  note(h.release_remote_control, "release_remote_control");
  note(h.forget_web_session, "forget_web_session");
  note(h.send_notification, "send_notification");
  note(h.post_notice, "post_notice");
  note(h.on_tray_menu_event, "on_tray_menu_event");
  note(h.on_tray_icon_event, "on_tray_icon_event");
  note(h.clear_consent_notices, "clear_consent_notices");
  note(h.clear_window_attention, "clear_window_attention");
  note(h.refresh_tray_tooltip, "refresh_tray_tooltip");
  note(h.purge_owned_notifications, "purge_owned_notifications");
  note(h.health_sharing_enabled, "health_sharing_enabled");
  note(h.backup_facts, "backup_facts");
  note(h.relaunch_record_says_hidden, "relaunch_record_says_hidden");
  return missing;
}

// An entry added to the table and not to the list above would never be checked.
static_assert(sizeof(Handoffs) == 24 * sizeof(std::function<void()>),
              "every entry of Handoffs is named in unfilled_handoffs and inert_handoffs");

Handoffs inert_handoffs() {
  // Fits only the entries that take the App alone and return nothing; those with more parameters
  // or a result need their own lambda.
  const auto nothing = [](const App&) {};
  Handoffs h;
  h.stop_local_session_on_quit = nothing;
  h.stop_assistance_locally = nothing;
  h.reset_remote_states = nothing;
  h.authorize_capture = [](const App&) -> std::expected<std::string, std::string> { return Failure(no_agent_text); };
  h.capability_authorized = [](const App&, std::string_view) { return false; };
  h.assistance_in_progress = [](const App&) { return false; };
  h.guidance_grant_consented = [](const App&, std::string_view) { return false; };
  // Succeeds with an empty optional, meaning "not enrolled"; an error here would instead say that
  // the record could not be read.
  h.read_enrollment = [](const App&) -> std::expected<std::optional<EnrollmentState>, std::string> {
    return std::optional<EnrollmentState>{};
  };
  h.enroll_agent = [](const App&, const std::string&, const std::string&,
                      std::optional<std::string>) -> std::expected<EnrollmentState, std::string> {
    return Failure(no_enrollment_text);
  };
  h.check_enrollment_origin = [](const App&, std::string_view) -> std::expected<void, std::string> {
    return Failure(no_enrollment_text);
  };
  h.clear_guidance = nothing;
  h.release_remote_control = [](const App&, std::chrono::milliseconds) {};
  h.forget_web_session = nothing;
  h.send_notification = [](const App&, std::string_view, std::string_view, std::uint64_t) {};
  h.post_notice = [](const App&, const NoticeText&, std::string_view, std::uint64_t) {};
  h.on_tray_menu_event = [](const App&, std::string_view) {};
  h.on_tray_icon_event = [](const App&, const platform::TrayIconEvent&) {};
  h.clear_consent_notices = nothing;
  h.clear_window_attention = nothing;
  h.refresh_tray_tooltip = nothing;
  h.purge_owned_notifications = nothing;
  h.health_sharing_enabled = [](const App&) { return false; };
  // Default facts: no cached settings and no backup running.
  h.backup_facts = [](const App&) { return BackupFacts{}; };
  h.relaunch_record_says_hidden = [](const App&) { return false; };
  return h;
}

const Handoffs& handoffs(const App& app) { return app.get<const Handoffs>(); }

// Works on a copy because the placed table is const. If `change` throws, provide is not reached
// and the placed table stays as it was; entries that `change` leaves alone keep their current
// calls.
void change_handoffs(App& app, const std::function<void(Handoffs&)>& change) {
  Handoffs changed = handoffs(app);
  change(changed);
  app.provide<const Handoffs>(std::make_shared<const Handoffs>(std::move(changed)));
}

}  // namespace velmo::core
