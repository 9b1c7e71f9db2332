/*
 * Runs the agent's periodic cycle: a signed heartbeat brings in the server's view of the session,
 * an authorized session may be started, and the result is written to the runtime record that the
 * rest of the program reads. A HeartbeatOutcome carries the cycle's result from step to step, and
 * the start step amends the answer in place before it is recorded. Order matters: a lost stop is
 * settled before the start is decided, and the record is updated before notices, overlay, tooltip
 * and pause are derived from it. Exchanges and file work run through the runtime's blocking calls;
 * only the overlay is awaited directly.
 */
#include "engine/runtime_loop.h"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "common/failure.h"
#include "auth/agent_link.h"
#include "core/handoffs.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "engine/agent_records.h"
#include "engine/agent_signing.h"
#include "engine/capture_gates.h"
#include "engine/capture_policy.h"
#include "engine/enrollment.h"
#include "engine/engine_texts.h"
#include "engine/local_stop.h"
#include "engine/local_stop_marker.h"
#include "engine/remote_runtime_state.h"
#include "engine/runtime_snapshot.h"
#include "guidance/guidance_overlay.h"
#include "guidance/guidance_permission.h"
#include "guidance/guidance_state.h"

namespace velmo::engine {
namespace {

// Nothing was sent: there is no enrollment, or health sharing is off and the device is not linked.
// update_runtime then forgets the session, unlike after a failure.
struct NotAttempted {};
// Covers an unreadable enrollment as well as a heartbeat that failed or was refused. The text ends
// up in the record's last_error.
struct Failed {
  std::string text;
};
// A readable answer with an accepted status, even one whose ok is false, so users of the session
// test ok as well. start_error is filled only when a start was tried and did not succeed.
struct Answered {
  HeartbeatResponse response;
  std::optional<std::string> start_error;
};
using HeartbeatOutcome = std::variant<NotAttempted, Failed, Answered>;

bool health_sharing_enabled(const core::App& app) { return core::handoffs(app).health_sharing_enabled(app); }

// The overlay is shown by a coroutine of its own; the cycle waits for it within a limit
// and goes on without it past that.
constexpr std::chrono::seconds overlay_limit{3};

// None stands for a poisoned lock as well as for no stop. send_heartbeat reads the same lock
// earlier in the cycle and fails on a poisoned one, which already rules out a start.
std::optional<std::string> copy_stopped_session(const core::App& app) {
  auto stopped = capture_policy_state(app).stopped_session_id.lock();
  return stopped ? *stopped : std::nullopt;
}

// One signed exchange: the answer (any status), or the text of a failure before or
// during sending. `unreachable` prefixes the transport's description.
struct Exchange {
  // Exactly one of response and status_only is set by exchange, which is why callers read
  // status_only without a test once response is empty.
  std::optional<http::Response> response;    // the whole answer
  std::optional<std::uint16_t> status_only;  // the head came, the body could not be read
  std::string body_error;                    // why the body could not be read
};

// The error side is kept for cases where no status is known. A failure while preparing the request
// keeps its own text; only a transport failure gets the `unreachable` prefix.
std::expected<Exchange, std::string> exchange(const core::App& app, const core::EnrollmentState& enrollment,
                                              std::string_view path, const AgentBodyWriter& write_body,
                                              std::string_view unreachable) {
  auto prepared = prepare_signed_agent_request(app, enrollment, path, write_body);
  if (!prepared) return std::unexpected(prepared.error());
  auto answer = prepared->client.send(prepared->request);
  if (answer) return Exchange{std::move(*answer), std::nullopt, {}};
  // A known status is worth more than the broken body: it lets the caller report a refusal as
  // such, and body_error matters only if the status was an accepted one.
  if (answer.error().status) return Exchange{std::nullopt, answer.error().status, answer.error().message};
  return Failure(std::string(unreachable) + answer.error().message);
}

bool accepted(std::uint16_t status) { return status >= 200 && status <= 299; }

HeartbeatOutcome send_heartbeat(const core::App& app, const core::EnrollmentState& enrollment) {
  auto write_body = [&]() -> std::expected<std::string, std::string> {
    std::optional<std::string> copy;
    {
      // The lock is held just for the copy. If it is poisoned the heartbeat fails, rather than
      // telling the server that nothing was stopped here.
      auto stopped = capture_policy_state(app).stopped_session_id.lock();
      if (!stopped) return Failure(stop_state_unavailable_text);
      copy = *stopped;
    }
    return write_heartbeat_request(enrollment.device_id, copy);
  };
  auto sent = exchange(app, enrollment, heartbeat_path, write_body, velmo_unreachable_prefix);
  if (!sent) return Failed{sent.error()};
  const std::uint16_t status = sent->response ? sent->response->status : *sent->status_only;
  // The status is judged before the body. A 503 whose body could not be read is reported as a
  // refusal with "503 Service Unavailable", while a 200 with the same trouble counts as an invalid
  // answer.
  if (!accepted(status)) return Failed{std::string(heartbeat_refused_prefix) + status_with_reason(status)};
  if (!sent->response) return Failed{std::string(heartbeat_invalid_prefix) + sent->body_error};
  auto response = read_heartbeat_response(sent->response->body);
  if (!response) return Failed{std::string(heartbeat_invalid_prefix) + response.error()};
  return Answered{std::move(*response), std::nullopt};
}

// Starts the session on the server; on success the response carries the new status,
// start time and transport switch.
std::optional<std::string> start_session(const core::App& app, const core::EnrollmentState& enrollment,
                                         HeartbeatResponse& response) {
  // The account is asked again just before the start, so a device that is not listed sends no
  // start request at all.
  if (!auth::device_listed_in_account(app, enrollment.device_id, enrollment.server_base)) {
    return std::string(device_no_longer_allowed_text);
  }
  // The response must hold a session; may_start has checked that before this is called. The
  // reference makes the changes below land in the answer that update_runtime stores.
  AgentRemoteSession& session = *response.session;
  auto write_body = [&]() -> std::expected<std::string, std::string> {
    return write_start_session_request(enrollment.device_id, session.id);
  };
  auto sent = exchange(app, enrollment, start_session_path, write_body, session_not_started_prefix);
  if (!sent) return sent.error();
  const std::uint16_t status = sent->response ? sent->response->status : *sent->status_only;
  if (!accepted(status)) return std::string(session_start_refused_prefix) + status_with_reason(status);
  if (!sent->response) return std::string(session_start_invalid_prefix) + sent->body_error;
  auto started = read_start_session_response(sent->response->body);
  if (!started) return std::string(session_start_invalid_prefix) + started.error();
  // An accepted status is not enough: the server must name this very session and call it ACTIVE.
  // Otherwise the response keeps its AUTHORIZED status, is recorded with the error text, and a
  // later cycle can try again.
  if (started->status != "ACTIVE" || started->session_id != session.id) {
    return std::string(session_not_confirmed_text);
  }
  // The response is changed only from here on, so every earlier return leaves it exactly as the
  // heartbeat gave it.
  session.status = started->status;
  session.started_at = started->started_at;
  response.transport_enabled = started->transport_enabled;
  return std::nullopt;
}

void post_consent_notice(const core::App& app, const AgentRemoteSession& session) {
  // Session "abc" gives the key "remote:abc", the same at each cycle for that session. The prefix
  // counts toward the size limit, and a key over it means no notice rather than a shortened key
  // that two sessions could share.
  const std::string key = "remote:" + session.id;
  if (key.size() > consent_key_max_bytes) return;
  const core::NoticeText notice{consent_notice_title, "", consent_notice_section, "ASSISTANCE"};
  core::handoffs(app).post_notice(app, notice, key, consent_cooldown_seconds);
}

// Every condition must hold in the same cycle: an ok answer, the agent role, a linked device, a
// visible window, no installation under way, and a session that is AUTHORIZED with a consent time.
// A session stopped on this computer is refused by its id, so a different one can still start.
bool may_start(const core::App& app, const HeartbeatOutcome& outcome, const std::optional<std::string>& stopped) {
  const auto* answered = std::get_if<Answered>(&outcome);
  if (answered == nullptr || !answered->response.ok) return false;
  if (!is_agent_role(app) || !enrolled_device_linked(app) || !main_window_visible(app)) return false;
  if (update_installing(app)) return false;
  const auto& session = answered->response.session;
  if (!session || session->status != "AUTHORIZED" || !session->consented_at) return false;
  return !(stopped && *stopped == session->id);
}

// The text an unlinked cycle leaves for the user: the account's current view no longer
// lists this enrolled device (the server took it off the account), else none. Signed out
// or a view too old to say is not a refusal.
std::optional<std::string> unlinked_error(const core::App& app,
                                          const std::optional<core::EnrollmentState>& enrollment) {
  if (!enrollment || !is_agent_role(app)) return std::nullopt;
  if (!auth::account_refuses_device(app, enrollment->device_id, enrollment->server_base)) return std::nullopt;
  return std::string(device_no_longer_allowed_text);
}

// Step 9: the record follows the outcome; answers whether capture must be torn down (a
// poisoned lock changes nothing and tears nothing down).
bool update_runtime(const core::App& app, HeartbeatOutcome& outcome, const std::optional<std::string>& previous_id,
                    const std::optional<core::EnrollmentState>& enrollment) {
  bool linked = false;
  bool visible = false;
  std::optional<std::string> heartbeat_at;
  std::optional<std::string> refused;
  auto* answered = std::get_if<Answered>(&outcome);
  if (answered != nullptr) {
    // The link, the window and the clock are read before the runtime lock is taken, so that
    // readers of the record do not wait while the enrollment is loaded.
    linked = is_agent_role(app) && enrolled_device_linked(app);
    if (linked) {
      visible = main_window_visible(app);
      if (auto clock = wall_clock_ms_text(app)) heartbeat_at = std::move(*clock);
    }
  }
  // A failure is left out because its own text goes into last_error. An answer from a linked
  // device needs no refusal text either.
  if (!std::holds_alternative<Failed>(outcome) && !linked) refused = unlinked_error(app, enrollment);
  auto record = remote_runtime_state(app).lock();
  if (!record) return false;
  // A cycle that began before an installation takes nothing in while it runs.
  if (record->update_installing) return false;
  // The session and the last heartbeat time stay in the record, yet capture is torn down. Keeping
  // the session lets a short network failure pass without forgetting the assistance, and the next
  // cycle still compares against the same id.
  if (auto* failed = std::get_if<Failed>(&outcome)) {
    record->server_connected = false;
    record->transport_enabled = false;
    record->last_error = failed->text;
    return true;
  }
  // An answer received while the device is not linked is dropped whole, session included. This
  // happens when health sharing alone allowed the heartbeat.
  if (answered == nullptr || !linked) {
    record->server_connected = false;
    record->transport_enabled = false;
    record->session.reset();
    record->last_error = refused;
    return true;
  }
  const HeartbeatResponse& response = answered->response;
  record->server_connected = response.ok;
  record->transport_enabled = response.ok && response.transport_enabled;
  record->last_heartbeat_at = heartbeat_at;
  // A hidden window takes in no session, even if the server reports one. A session recorded before
  // is thereby dropped, which also counts as a change of id below.
  record->session = visible ? response.session : std::nullopt;
  record->last_error = answered->start_error;
  const std::optional<std::string> stored_id =
      record->session ? std::optional<std::string>(record->session->id) : std::nullopt;
  // The pause belongs to one session. From "a" to "b", or from "a" to none, it is lifted; from "a"
  // to "a" it stays, so a heartbeat never undoes a pause the user asked for.
  if (stored_id != previous_id) {
    // Nested in the runtime lock, in the agents' lock order.
    if (auto paused = capture_policy_state(app).capture_paused.lock()) *paused = false;
  }
  // Capture survives a cycle only if the same id was already recorded before it and is ACTIVE now.
  // A session "a" that goes from AUTHORIZED to ACTIVE passes; one first seen as ACTIVE causes one
  // teardown, then passes at the next cycle.
  const bool same_active = response.ok && stored_id && stored_id == previous_id && record->session->status == "ACTIVE";
  return !same_active;
}

// The frame to hand to the overlay, none when there is nothing new to show; a frame the
// session may not show (or a state that cannot be read) clears the overlay here.
std::optional<guidance::GuideFrame> guide_frame_to_show(const core::App& app) {
  std::optional<guidance::GuideFrame> frame;
  // The frame is copied out and the lock released at the end of this block, so it is not held
  // during the permission check or the clearing below.
  if (auto record = remote_runtime_state(app).lock(); record && record->session) {
    frame = record->session->guidance_frame;
  }
  // A missing frame clears the overlay too: once the server stops sending one, what was shown must
  // go.
  if (!frame || !guidance::guide_frame_allowed(app, *frame)) {
    guidance::clear_guidance(app);
    return std::nullopt;
  }
  auto last_shown = guidance::guidance_state(app).last_shown.lock();
  if (!last_shown) {
    guidance::clear_guidance(app);
    return std::nullopt;
  }
  // Nothing shown yet (the first frame of the process) is never a repeat.
  const std::optional<guidance::GuideFrameKey>& shown = *last_shown;
  // Sequences are compared only within one session and grant. After 7 was shown, 7 or 6 is skipped
  // and 8 goes through, while a new grant is accepted at any number. A skipped frame leaves the
  // overlay as it is instead of clearing it.
  if (shown && shown->session_id == frame->session_id && shown->grant_id == frame->grant_id &&
      frame->sequence <= shown->sequence) {
    return std::nullopt;
  }
  *last_shown = guidance::GuideFrameKey{frame->session_id, frame->grant_id, frame->sequence};
  return frame;
}

// The cycle up to the overlay: the heartbeat, the session start, the record and the
// notices. Blocking (the exchanges, the files, the key store). Answers the pause when the
// cycle ends here, without a heartbeat.
std::optional<std::chrono::milliseconds> beat_and_record(const core::App& app) {
  // Outside the agent role the cycle only tears down and waits; the runtime record is not touched.
  if (!is_agent_role(app)) {
    stop_screen_capture(app);
    return pause_when_not_agent;
  }
  // Taken before the exchange, since update_runtime must compare the new session with the one
  // known when the cycle began.
  std::optional<std::string> previous_id;
  if (auto record = remote_runtime_state(app).lock(); record) {
    // No heartbeat while an update is put in place: it might bring an assistance in.
    if (record->update_installing) return pause_during_assistance;
    if (record->session) previous_id = record->session->id;
  }

  HeartbeatOutcome outcome = NotAttempted{};
  std::optional<core::EnrollmentState> enrollment;
  // An enrollment that cannot be read is a failure, not the absence of one: the recorded session
  // is then kept and the read error shown. No enrollment leaves the outcome as NotAttempted.
  if (auto read = load_agent_enrollment(app); !read) {
    outcome = Failed{read.error()};
  } else if (*read) {
    enrollment = std::move(**read);
    // Health sharing is enough to send a heartbeat without a link, but update_runtime and
    // may_start check the link again before any session is used.
    if (health_sharing_enabled(app) || enrolled_device_linked(app)) outcome = send_heartbeat(app, *enrollment);
  }

  {
    // The first cycle settles a stop whose session was lost, whatever its heartbeat gave.
    std::optional<std::string> reported;
    if (auto* answered = std::get_if<Answered>(&outcome);
        answered && answered->response.ok && answered->response.session)
      reported = answered->response.session->id;
    // Must come before the stopped id is copied below. If the lost stop is settled on session "a"
    // here, may_start already refuses "a" in this same cycle.
    settle_unknown_local_stop(app, reported);
  }

  if (auto* answered = std::get_if<Answered>(&outcome); answered && answered->response.ok &&
                                                        answered->response.session &&
                                                        answered->response.session->status == "WAITING_CONSENT") {
    post_consent_notice(app, *answered->response.session);
  }

  const std::optional<std::string> stopped = copy_stopped_session(app);
  if (may_start(app, outcome, stopped)) {
    auto& answered = std::get<Answered>(outcome);
    // The enrollment is present here: may_start requires an Answered outcome, and that comes only
    // from a heartbeat sent with this enrollment.
    answered.start_error = start_session(app, *enrollment, answered.response);
  }

  // The runtime lock was released when update_runtime returned, so the teardown takes its own
  // locks without nesting them in it.
  if (update_runtime(app, outcome, previous_id, enrollment)) stop_screen_capture(app);

  const core::Handoffs& up = core::handoffs(app);
  bool waiting_consent = false;
  bool session_stored = false;
  // The record is read again instead of the outcome, because a session in the answer may not have
  // been stored, for example when the window is hidden.
  if (auto record = remote_runtime_state(app).lock(); record && record->session) {
    session_stored = true;
    waiting_consent = record->session->status == "WAITING_CONSENT";
  }
  if (!waiting_consent) up.clear_consent_notices(app);
  // The attention is cleared only when a session known at the start of the cycle is gone, not at
  // every idle cycle.
  if (previous_id && !session_stored) up.clear_window_attention(app);
  return std::nullopt;
}

// The cycle's end: the tooltip follows the record; answers the pause before the next.
std::chrono::milliseconds refresh_and_pause(const core::App& app) {
  core::handoffs(app).refresh_tray_tooltip(app);
  // A failed heartbeat keeps its session in the record, so retries during an assistance stay at
  // the shorter rhythm. A poisoned lock counts as in progress here too.
  return assistance_in_progress(app) ? pause_during_assistance : pause_when_idle;
}

}  // namespace

// An enrollment that cannot be read gives false, just like a missing one; callers that need the
// difference load the enrollment themselves.
bool enrolled_device_linked(const core::App& app) {
  auto enrollment = load_agent_enrollment(app);
  if (!enrollment || !*enrollment) return false;
  return auth::device_listed_in_account(app, (*enrollment)->device_id, (*enrollment)->server_base);
}

// 404 gives "404 Not Found". A code absent from the table, such as 418, still keeps its number and
// gives "418 <unknown status code>".
std::string status_with_reason(std::uint16_t status) {
  static const std::pair<std::uint16_t, std::string_view> phrases[] = {{100, "Continue"},
                                                                       {101, "Switching Protocols"},
                                                                       {200, "OK"},
                                                                       {201, "Created"},
                                                                       {202, "Accepted"},
                                                                       {203, "Non-Authoritative Information"},
                                                                       {204, "No Content"},
                                                                       {205, "Reset Content"},
                                                                       {206, "Partial Content"},
                                                                       {300, "Multiple Choices"},
                                                                       {301, "Moved Permanently"},
                                                                       {302, "Found"},
                                                                       {303, "See Other"},
                                                                       {304, "Not Modified"},
                                                                       {305, "Use Proxy"},
                                                                       {307, "Temporary Redirect"},
                                                                       {308, "Permanent Redirect"},
                                                                       {400, "Bad Request"},
                                                                       {401, "Unauthorized"},
                                                                       {402, "Payment Required"},
                                                                       {403, "Forbidden"},
                                                                       {404, "Not Found"},
                                                                       {405, "Method Not Allowed"},
                                                                       {406, "Not Acceptable"},
                                                                       {407, "Proxy Authentication Required"},
                                                                       {408, "Request Timeout"},
                                                                       {409, "Conflict"},
                                                                       {410, "Gone"},
                                                                       {411, "Length Required"},
                                                                       {412, "Precondition Failed"},
                                                                       {413, "Content Too Large"},
                                                                       {414, "URI Too Long"},
                                                                       {415, "Unsupported Media Type"},
                                                                       {416, "Range Not Satisfiable"},
                                                                       {417, "Expectation Failed"},
                                                                       {421, "Misdirected Request"},
                                                                       {422, "Unprocessable Content"},
                                                                       {426, "Upgrade Required"},
                                                                       {428, "Precondition Required"},
                                                                       {429, "Too Many Requests"},
                                                                       {431, "Request Header Fields Too Large"},
                                                                       {451, "Unavailable For Legal Reasons"},
                                                                       {500, "Internal Server Error"},
                                                                       {501, "Not Implemented"},
                                                                       {502, "Bad Gateway"},
                                                                       {503, "Service Unavailable"},
                                                                       {504, "Gateway Timeout"},
                                                                       {505, "HTTP Version Not Supported"},
                                                                       {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return std::to_string(status) + " " + std::string(phrase);
  }
  return std::to_string(status) + " <unknown status code>";
}

asio::awaitable<std::chrono::milliseconds> run_agent_cycle(const core::App& app) {
  core::Runtime& runtime = core::runtime_for(app);
  // A pause returned here ends the cycle at once, with no overlay step and no tooltip refresh.
  // None means that the record is up to date and the cycle goes on.
  if (const auto ended = co_await runtime.blocking([&app] { return beat_and_record(app); })) co_return *ended;
  if (auto frame = co_await runtime.blocking([&app] { return guide_frame_to_show(app); })) {
    const auto shown = co_await core::await_within(overlay_limit, guidance::show_guidance_overlay(app, *frame));
    // The outer test is for the time limit, the inner one for the overlay's own result. Either
    // failure clears the guidance, so an overlay that came too late or only in part is not left on
    // screen.
    if (!shown || !*shown) guidance::clear_guidance(app);
  }
  co_return co_await runtime.blocking([&app] { return refresh_and_pause(app); });
}

// The loop keeps a reference to `app`, which must therefore outlive it. The pause is known only
// once a cycle has ended, so a slow exchange delays the next heartbeat rather than overlapping it.
void start_agent_runtime_task(const core::App& app) {
  core::start_loop(app, [&app]() -> asio::awaitable<core::LoopNext> {
    co_return core::LoopNext::after(co_await run_agent_cycle(app));
  });
}

}  // namespace velmo::engine
