/*
 * Exposes the agent's operations as named commands and connects the engine to start-up. Handlers
 * that take arguments check them before doing any work, return an error text as a Failure and
 * otherwise answer with JSON. Enrolment does file and network work, so it runs on the blocking
 * lane while its coroutine waits. register_module publishes the table and also passes engine
 * functions through the hand-offs, so a local stop or an enrolment runs the same engine function
 * by either route.
 */
#include "engine/engine_commands.h"

#include <array>
#include <optional>
#include <string>

#include "common/failure.h"
#include "core/arguments.h"
#include "core/runtime.h"
#include "engine/device_identity.h"
#include "engine/enrollment.h"
#include "engine/capture_gates.h"
#include "engine/local_stop.h"
#include "engine/local_stop_marker.h"
#include "engine/remote_runtime_state.h"
#include "engine/runtime_loop.h"
#include "engine/runtime_snapshot.h"

namespace velmo::engine {
namespace {

Json enrollment_json(const core::EnrollmentState& record) {
  Json written = Json::object();
  written["deviceId"] = record.device_id;
  written["serverBase"] = record.server_base;
  written["publicKey"] = record.public_key;
  return written;
}

core::CommandAnswer get_enrollment_state(const core::CommandContext& c) {
  auto record = load_agent_enrollment(c.app);
  if (!record) return Failure(record.error());
  // A JSON null means "not enrolled"; an unreadable or foreign record took the Failure branch
  // above, so callers can tell the two apart.
  if (!*record) return Json(nullptr);
  return enrollment_json(**record);
}

// A coroutine keeps a reference parameter as a reference, so the context must stay alive until the
// enrolment has finished, not just until the first suspension.
asio::awaitable<core::CommandAnswer> enroll_device(const core::CommandContext& c) {
  const core::Arguments args(c.name, c.args);
  auto server_base = args.text("serverBase");
  if (!server_base) co_return Failure(server_base.error());
  auto token = args.text("token");
  if (!token) co_return Failure(token.error());
  auto name = args.optional_text("name");
  if (!name) co_return Failure(name.error());
  const core::App& app = c.app;
  // The job owns its three strings by move, but holds the App by reference, so the App must
  // outlive the blocking work.
  auto job = [&app, base = std::move(*server_base), code = std::move(*token), given = std::move(*name)] {
    return enroll_agent(app, base, code, given);
  };
  auto enrolled = co_await core::runtime_for(app).blocking(std::move(job));
  if (!enrolled) co_return Failure(enrolled.error());
  Json written = Json::object();
  written["enrolled"] = true;
  const Json record = enrollment_json(*enrolled);
  // Copies the record's three members beside "enrolled", giving one flat object of four members
  // instead of a nested record.
  for (const auto& [key, value] : record.items()) written[key] = value;
  co_return written;
}

core::CommandAnswer get_remote_runtime(const core::CommandContext& c) {
  return write_runtime_snapshot(remote_runtime_snapshot(c.app));
}

core::CommandAnswer stop_local_session(const core::CommandContext& c) {
  return write_runtime_snapshot(stop_assistance_locally(c.app));
}

core::CommandAnswer set_capture_paused_command(const core::CommandContext& c) {
  auto paused = core::Arguments(c.name, c.args).boolean("paused");
  if (!paused) return Failure(paused.error());
  return write_runtime_snapshot(set_capture_paused(c.app, *paused));
}

core::CommandAnswer set_development_role(const core::CommandContext& c) {
  // The argument is read only to report a missing or malformed role first; a well-formed role is
  // refused whatever its value.
  if (auto role = core::Arguments(c.name, c.args).text("role"); !role) return Failure(role.error());
  return Failure(development_role_refusal);
}

asio::awaitable<core::CommandAnswer> video_diagnostic(const core::CommandContext&) {
  co_return Failure(video_diagnostic_refusal);
}

// The size is written by hand: a tenth entry without changing it does not compile, while a removed
// one would leave an empty spec at the end.
constexpr std::array<core::CommandSpec, 9> table = {{
    {"get_device_identity", get_device_identity},
    {"get_enrollment_state", get_enrollment_state},
    {"get_remote_runtime", get_remote_runtime},
    {"enroll_device", enroll_device},
    {"stop_local_session", stop_local_session},
    {"set_capture_paused", set_capture_paused_command},
    {"set_development_role", set_development_role},
    {"probe_h264_encoder", video_diagnostic},
    {"capture_test_frame", video_diagnostic},
}};

}  // namespace

std::span<const core::CommandSpec> commands() { return table; }

void register_module(core::ModuleRegistry& registry) {
  registry.add_commands(commands());
  core::Handoffs& h = registry.handoffs;
  h.stop_local_session_on_quit = stop_local_session_on_quit;
  // The wrapper drops the returned snapshot, which this hand-off has no use for.
  h.stop_assistance_locally = [](const core::App& app) { (void)stop_assistance_locally(app); };
  h.reset_remote_states = reset_remote_states;
  h.authorize_capture = authorize_capture;
  h.capability_authorized = capability_authorized;
  h.assistance_in_progress = assistance_in_progress;
  // True only when a session exists, its grant is the one asked about and a consent time is
  // recorded; a matching grant without consent gives false.
  h.guidance_grant_consented = [](const core::App& app, std::string_view grant_id) {
    auto runtime = remote_runtime_state(app).lock();
    if (!runtime || !runtime->session) return false;
    const auto& session = *runtime->session;
    return session.guidance_grant_id == grant_id && session.guidance_consented_at_ms.has_value();
  };
  h.read_enrollment = load_agent_enrollment;
  h.enroll_agent = enroll_agent;
  h.check_enrollment_origin = check_enrollment_origin;
  registry.setup_steps.restore_local_stop = restore_local_stop;
  registry.setup_steps.start_agent_runtime_task = start_agent_runtime_task;
}

}  // namespace velmo::engine
