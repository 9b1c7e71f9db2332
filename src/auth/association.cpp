/*
 * Enrols this computer for the signed-in account, either on command or from a background loop,
 * both through `associate_device`. That coroutine trades an equipment id for a code at the server,
 * hands the code to the agent and then refreshes the session. The auth lock is held only in short
 * scopes that contain no `co_await`; the generation number copied there shows after the request
 * whether the record has moved on. The loop refreshes the session first and decides from that
 * snapshot whether to try an association.
 */
#include "auth/association.h"

#include "auth/agent_link.h"
#include "auth/auth_state.h"
#include "auth/desktop_api.h"
#include "auth/refresh.h"
#include "auth/session.h"
#include "common/failure.h"
#include "core/arguments.h"
#include "core/diagnostics.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "core/server_origin.h"
#include "platform/system_probe.h"
#include "technical/system_commands.h"
#include "common/text.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

// The longest prefix of valid UTF-8 `text` of at most `bytes` bytes that ends on a
// character boundary.
std::string cut_to_bytes(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // `text[end]` is the first byte to be dropped; while it is a continuation byte, the cut would
  // split a character. With a limit of 100 and a three-byte character at 98 to 100, `end` steps
  // back to 98.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::optional<std::string> this_computer_name(const core::App& app) {
  // A probe registered in the app takes precedence over the default lookup.
  if (const auto* probe = app.find<platform::SystemProbe>()) return technical::computer_name(*probe);
  return technical::computer_name();
}

bool wants_auto_association(const AuthSnapshot& snapshot) {
  if (!snapshot.connected || !snapshot.profile || !snapshot.profile->is_object()) return false;
  const Json& profile = *snapshot.profile;
  const auto organization = profile.find("organization");
  if (organization == profile.end() || !organization->is_object()) return false;
  // Only an explicit ADMIN scope rules the association out; a missing or malformed `activeSpace`
  // does not.
  const auto space = profile.find("activeSpace");
  if (space != profile.end() && space->is_object()) {
    const auto scope = space->find("scope");
    if (scope != space->end() && scope->is_string() && *scope == "ADMIN") return false;
  }
  return true;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> associate_device(const core::App& app, std::string equipment_id) {
  // The limit counts bytes, not characters, and is the one `auto_equipment_id` cuts to, so
  // automatic ids pass.
  if (equipment_id.empty() || equipment_id.size() > equipment_id_max_bytes) {
    co_return Failure(choose_equipment_text);
  }
  auto read = [&app] { return load_agent_enrollment(app); };
  auto enrollment = co_await core::runtime_for(app).blocking(read);
  if (!enrollment) co_return Failure(std::move(enrollment.error()));
  // An unreadable record has already stopped the attempt above; only a successful read that finds
  // no record goes on.
  if (*enrollment) co_return Failure(already_enrolled_text);
  std::optional<Credential> session;
  std::uint64_t generation = 0;
  {
    // Credential and generation are copied under one lock, so they describe the same state of the
    // record.
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    session = unexpired_credential(app, record->session);
    if (!session) co_return Failure(sign_in_first_text);
    generation = record->generation;
  }
  auto client = core::build_http_client();
  if (!client) co_return Failure(client.error());
  http::Request request = core::new_backend_request("POST", desktop_api_url(session->origin, "device/enrollment"));
  add_desktop_headers(request, session->token);
  set_json_body(request, to_json_text(Json{{"equipmentId", equipment_id}}));
  // The body is read only for a 2xx status, since other answers are refused below on their status
  // alone.
  auto plan = [](std::uint16_t status) { return status >= 200 && status <= 299 ? BodyRead::Json : BodyRead::Skip; };
  auto sent = co_await send_desktop_request(app, *client, std::move(request), plan);
  if (!sent) co_return Failure(association_unreachable_text);
  if (sent->status < 200 || sent->status > 299) {
    co_return Failure(association_needs_manager_text);
  }
  auto value = read_json_answer(*sent);
  if (!value) co_return Failure(std::move(value.error()));
  const Json* token = value->is_object() ? core::find_member(*value, "enrollmentToken") : nullptr;
  if (token == nullptr || !token->is_string()) co_return Failure(authorization_incorrect_text);
  std::string code = token->get<std::string>();
  {
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    // The record may have changed while the request was under way; the code is then dropped before
    // the agent sees it.
    if (record->generation != generation) co_return Failure(interrupted_text);
  }
  // Origin and code are held by value, as the closure runs on the blocking lane.
  auto enroll = [&app, origin = session->origin, code = std::move(code)] {
    return enroll_agent(app, origin, code, std::nullopt);
  };
  auto enrolled = co_await core::runtime_for(app).blocking(std::move(enroll));
  if (!enrolled) co_return Failure(std::move(enrolled.error()));
  auto refreshed = co_await refresh_session(app);
  // An error here comes after the agent has enrolled, so a failed result does not prove that the
  // computer is still unenrolled.
  if (!refreshed) co_return Failure(std::move(refreshed.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<core::CommandAnswer> dudadu_associate(const core::CommandContext& context) {
  auto equipment = core::Arguments(context.name, context.args).text("equipmentId");
  if (!equipment) co_return std::unexpected(std::move(equipment.error()));
  auto outcome = co_await associate_device(context.app, std::move(*equipment));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Json(nullptr);
}

std::string auto_equipment_id(const std::optional<std::string>& computer_name) {
  // Invalid UTF-8 is replaced first, because the later cuts count on whole characters. Eighty
  // three-byte characters after the nine-byte prefix make 249 bytes, which the final cut brings to
  // 99: the prefix and 30 characters.
  const std::string name =
      velmo::first_characters(velmo::without_control_characters(velmo::utf8_lossy(computer_name.value_or("Mac"))), 80);
  return cut_to_bytes("auto-mac:" + name, equipment_id_max_bytes);
}

asio::awaitable<std::chrono::seconds> auth_background_cycle(const core::App& app, AutoAssociation& memory) {
  auto snapshot = co_await refresh_session(app);
  if (snapshot && wants_auto_association(*snapshot)) {
    auto read = [&app] { return load_agent_enrollment(app); };
    auto enrollment = co_await core::runtime_for(app).blocking(read);
    const std::uint64_t now = unix_now_secs(app);
    // If the clock was set back, the unsigned subtraction would wrap to a huge value and allow an
    // attempt at once; zero makes it wait.
    const std::uint64_t elapsed = now >= memory.last_attempt_secs ? now - memory.last_attempt_secs : 0;
    if (enrollment && !*enrollment && (memory.last_attempt_secs == 0 || elapsed >= auto_association_interval_secs)) {
      // Stamped before the attempt, so a failure also uses up the interval: after one at 100000,
      // the next may start from 121600.
      memory.last_attempt_secs = now;
      auto name = [&app] { return this_computer_name(app); };
      const std::string equipment = auto_equipment_id(co_await core::runtime_for(app).blocking(name));
      const auto outcome = co_await associate_device(app, equipment);
      core::record_diagnostic(app, "DEVICE_AUTO_ASSOCIATION", outcome ? "DONE" : "FAILED");
    }
  }
  // Judged on the snapshot from the start of the cycle; a failed refresh gives the longer pause.
  const bool waiting_for_connection = snapshot && snapshot->signed_in && !snapshot->connected;
  co_return waiting_for_connection ? std::chrono::seconds(10) : std::chrono::seconds(45);
}

void start_auth_background_task(const core::App& app) {
  // The loop's closure shares ownership, so the memory outlives this function and carries over
  // between cycles. It starts at 0 in each process, which lets the first suitable cycle try at
  // once.
  auto memory = std::make_shared<AutoAssociation>();
  core::start_loop(app, [&app, memory]() -> asio::awaitable<core::LoopNext> {
    co_return core::LoopNext::after(co_await auth_background_cycle(app, *memory));
  });
}

}  // namespace velmo::auth
