#include "modules.h"

#include <source_location>
#include <string>

#include <chrono>
#include <memory>

#include "auth/auth_commands.h"
#include "backup/backup_commands.h"
#include "backup/backup_settings.h"
#include "control/agent_gate.h"
#include "control/control_commands.h"
#include "core/core_commands.h"
#include "core/module_registry.h"
#include "core/start_failure.h"
#include "core/runtime.h"
#include "engine/agent_neighbours.h"
#include "engine/agent_signing.h"
#include "engine/capture_gates.h"
#include "engine/engine_commands.h"
#include "guidance/guidance_commands.h"
#include "guidance/guidance_overlay.h"
#include "guidance/guidance_permission.h"
#include "health/backup_facts.h"
#include "health/health_commands.h"
#include "health/notification_center.h"
#include "health/status_bar_handlers.h"
#include "health/upload_signer.h"
#include "pilot/pilot_commands.h"
#include "updates/updates_commands.h"
#include "web_view/web_view_commands.h"

namespace velmo {
namespace {

core::ModuleRegistry collect_modules() {
  core::ModuleRegistry registry;
  core::register_module(registry);
  pilot::register_module(registry);
  updates::register_module(registry);
  auth::register_module(registry);
  web_view::register_module(registry);
  engine::register_module(registry);
  control::register_module(registry);
  guidance::register_module(registry);
  health::register_module(registry);
  backup::register_module(registry);
  return registry;
}

// The agent's runtime loop runs one cycle as blocking work; the overlay is shown by a
// coroutine on the runtime, which the cycle waits for within a limit.
std::expected<void, std::string> show_overlay_from_cycle(const core::App& app, const guidance::GuideFrame& frame) {
  constexpr std::chrono::seconds overlay_from_cycle_limit{3};
  auto shown = core::runtime_for(app).wait_within(overlay_from_cycle_limit, guidance::show_guidance_overlay(app, frame));
  if (!shown) return std::unexpected(std::string(guidance::guide_unavailable_text));
  return *shown;
}

// What modules ask of each other beyond the core's hand-offs: control and guidance the
// agent's capture gate; the agent computer care's notices, tooltip and window attention,
// and guidance's overlay; the health upload the device key; the health snapshot the backup.
void link_modules(core::App& app) {
  app.provide(std::make_shared<const control::AgentGate>(control::AgentGate{
      .authorize_capture = [](const core::App& a) { return engine::authorize_capture(a); },
      .capability_authorized = [](const core::App& a, std::string_view key) {
        return engine::capability_authorized(a, key);
      },
  }));
  engine::provide_agent_neighbours(
      app, engine::AgentNeighbours{
               .clear_consent_notices = [](const core::App& a) { health::clear_consent_notices(a); },
               .clear_window_attention = [](const core::App& a) { health::clear_window_attention(a); },
               .refresh_tray_tooltip = [](const core::App& a) { health::refresh_tray_tooltip(a); },
               .guide_frame_allowed = [](const core::App& a,
                                         const guidance::GuideFrame& frame) { return guidance::guide_frame_allowed(a, frame); },
               .show_guidance_overlay = show_overlay_from_cycle,
           });
  health::provide_upload_signer(
      app, health::UploadSigner{.load_key = [](const core::App& a, std::string_view public_key)
                                    -> std::expected<health::MessageSigner, std::string> {
        auto key = engine::load_agent_signing_key(a, public_key);
        if (!key) return std::unexpected(key.error());
        auto held = std::make_shared<engine::DeviceKey>(std::move(*key));
        return health::MessageSigner([held](std::string_view message) { return held->sign(message).value_or(""); });
      }});
  health::provide_backup_facts(app, [](const core::App&) {
    health::BackupFacts facts;
    facts.running = backup::backup_running.load();
    if (auto settings = backup::cached_backup_settings()) {
      facts.settings = health::CachedBackupSettings{
          .enabled = settings->enabled,
          .last_attempt_ms = settings->last_attempt_ms,
          .last_success_ms = settings->last_success_ms,
          .last_failure_ms = settings->last_failure_ms,
          .last_bytes = settings->last_bytes,
          .last_error = settings->last_error,
      };
    }
    return facts;
  });
}

[[noreturn]] void modules_do_not_fit(const core::App* app, const std::string& problem,
                                     std::source_location where = std::source_location::current()) {
  core::fail_start(app, "the modules' command tables do not fit: " + problem, where);
}

}  // namespace

std::span<const core::CommandSpec> command_table() {
  static const core::CommandTable merged = [] {
    auto table = core::merge_command_tables(collect_modules().command_tables);
    if (!table) modules_do_not_fit(nullptr, table.error());
    return std::move(*table);
  }();
  return merged.commands();
}

void register_modules(core::App& app) {
  if (auto placed = core::place_modules(app, collect_modules()); !placed) modules_do_not_fit(&app, placed.error());
  link_modules(app);
}

}  // namespace velmo
