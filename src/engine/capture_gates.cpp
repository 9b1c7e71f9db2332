/*
 * Decides whether capture may run at this moment and answers the session it may run for.
 * authorize_capture gathers the facts, first the window, enrolment and account listing, then the
 * runtime record and policy values under their locks, and hands them to capture_allowed, which
 * judges them without touching the App. capability_authorized is a separate question about one
 * capability of the current session and does not repeat those checks. A lookup that fails leads to
 * refusal, not to permission.
 */
#include "engine/capture_gates.h"

#include <limits>

#include "auth/agent_link.h"
#include "common/failure.h"
#include "common/text.h"
#include "core/main_window.h"
#include "engine/agent_signing.h"
#include "engine/capture_policy.h"
#include "engine/enrollment.h"
#include "engine/engine_texts.h"
#include "platform/web_view.h"

namespace velmo::engine {
namespace {

bool heartbeat_is_fresh(const std::optional<std::string>& last_heartbeat_at, std::uint64_t now) {
  if (!last_heartbeat_at) return false;
  const auto at = parse_unsigned_decimal(*last_heartbeat_at);
  // The order matters: a heartbeat later than now is refused before the unsigned subtraction could
  // wrap round. With now at 100,000, a heartbeat at 80,000 gives 20,000 and is fresh, while 79,999
  // gives 20,001 and is stale.
  return at && *at <= now && now - *at <= heartbeat_fresh_ms;
}

bool grants(const Json& element, std::string_view key) {
  if (!element.is_object()) return false;
  const auto named = element.find("key");
  if (named == element.end() || !named->is_string() || named->get_ref<const std::string&>() != key) return false;
  // A flag that is absent or not a JSON boolean refuses just like false; the string "true" grants
  // nothing.
  for (const char* flag : {"implemented", "enabled", "authorized"}) {
    const auto value = element.find(flag);
    if (value == element.end() || !value->is_boolean() || !value->get<bool>()) return false;
  }
  return true;
}

}  // namespace

bool capture_allowed(const RuntimeRecord& record, std::uint64_t now_ms, std::string_view role,
                     const std::optional<std::string>& stopped_session_id, bool capture_paused) {
  if (!record.session || !heartbeat_is_fresh(record.last_heartbeat_at, now_ms)) return false;
  if (role != "agent" || capture_paused || !record.server_connected) return false;
  const AgentRemoteSession& session = *record.session;
  if (session.status != "ACTIVE" || !session.consented_at || !session.started_at) return false;
  return !stopped_session_id || *stopped_session_id != session.id;
}

std::expected<std::string, std::string> authorize_capture(const core::App& app) {
  if (!main_window_visible(app)) return Failure(window_must_be_visible_text);
  auto enrollment = load_agent_enrollment(app);
  if (!enrollment) return Failure(enrollment.error());
  if (!*enrollment) return Failure(computer_not_enrolled_text);
  if (!auth::device_listed_in_account(app, (*enrollment)->device_id, (*enrollment)->server_base)) {
    return Failure(sign_in_and_authorization_text);
  }
  // This guard is held until the return, so the session judged below is the one whose id is
  // answered.
  auto record = remote_runtime_state(app).lock();
  if (!record) return Failure(velmo_state_unavailable_text);
  auto& policy = capture_policy_state(app);
  auto role = policy.role.lock();
  if (!role) return Failure(role_unavailable_text);
  auto stopped = policy.stopped_session_id.lock();
  if (!stopped) return Failure(stop_unavailable_text);
  bool paused = false;
  {
    auto pause = policy.capture_paused.lock();
    if (!pause) return Failure(privacy_unavailable_text);
    paused = *pause;
  }
  const auto clock = wall_clock_ms_text(app);
  if (!clock) return Failure(clock.error());
  const auto now = parse_unsigned_decimal(*clock);
  if (!now) return Failure(clock_invalid_text);
  if (!capture_allowed(*record, *now, *role, *stopped, paused)) {
    return Failure(capture_refused_text);
  }
  // capture_allowed has already refused a record without a session, so this dereference needs no
  // test of its own.
  return record->session->id;
}

bool capability_authorized(const core::App& app, std::string_view key) {
  auto record = remote_runtime_state(app).lock();
  if (!record || !record->session || !record->session->capabilities) return false;
  for (const Json& element : *record->session->capabilities) {
    // An element with the right key but a false flag does not end the search; a later duplicate
    // can still grant.
    if (grants(element, key)) return true;
  }
  return false;
}

bool main_window_visible(const core::App& app) {
  const auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr) return false;
  // A minimised window is out of the user's sight: it does not count as visible, and a
  // failed query of either fact counts as hidden.
  const auto visible = host->is_visible(core::main_window_label);
  const auto minimized = host->is_minimized(core::main_window_label);
  return visible && *visible && minimized && !*minimized;
}

std::uint64_t now_ms(const core::App& app) {
  const auto clock = wall_clock_ms_text(app);
  const auto now = clock ? parse_unsigned_decimal(*clock) : std::nullopt;
  // Set against an ordinary heartbeat time, the largest value leaves a gap far above 20,000 ms, so
  // heartbeat_is_fresh refuses.
  return now ? *now : std::numeric_limits<std::uint64_t>::max();
}

}  // namespace velmo::engine
