/*
 * Ties the control record to a session and a shared monitor, and then lets the user's consent
 * switch control on for that pair. The share has to come first: consent compares the record's
 * session with the current one and needs the monitor stored there. Both commands change the record
 * under its lock but await window and monitor calls outside it.
 */
#include "control/share_binding.h"

#include <cmath>
#include <string>
#include <vector>

#include "common/failure.h"
#include "core/handoffs.h"
#include "control/control_texts.h"
#include "control/control_banner.h"
#include "control/control_release.h"
#include "control/remote_input.h"
#include "core/arguments.h"
#include "core/main_thread_call.h"
#include "core/main_window.h"
#include "core/runtime.h"
#include "control/monitor_id.h"
#include "platform/web_view.h"

namespace velmo::control {
namespace {

SharedMonitor shared_monitor_of(const platform::Monitor& monitor) {
  return {monitor.scale_factor, monitor.position.x, monitor.position.y, monitor.size.width, monitor.size.height};
}

// The matches are indexes into the candidates, in their order, so the caller can still ask which
// one holds the main window.
std::vector<std::size_t> exact_matches(std::span<const MonitorCandidate> candidates, std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].monitor.width == width && candidates[i].monitor.height == height) found.push_back(i);
  }
  return found;
}

// Needs a height other than 0. A share of 1280 × 720 has the ratio 1.778 and fits a monitor of
// 1920 × 1080, but not one of 1920 × 1200 with 1.6.
std::vector<std::size_t> ratio_matches(std::span<const MonitorCandidate> candidates, std::uint32_t width,
                                       std::uint32_t height) {
  const double wanted = static_cast<double>(width) / static_cast<double>(height);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& monitor = candidates[i].monitor;
    const double ratio =
        static_cast<double>(monitor.width) / static_cast<double>(std::max<std::uint32_t>(monitor.height, 1));
    if (std::abs(ratio - wanted) < 0.02) found.push_back(i);
  }
  return found;
}

}  // namespace

std::optional<std::size_t> pick_shared_monitor(std::span<const MonitorCandidate> candidates, std::uint32_t width,
                                               std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  auto found = exact_matches(candidates, width, height);
  if (found.empty()) found = ratio_matches(candidates, width, height);
  // A single match is taken wherever the main window is. With two equal monitors the main window
  // decides, and if it is on neither the answer is none rather than a guess.
  if (found.size() == 1) return found.front();
  for (const std::size_t i : found) {
    if (candidates[i].holds_main_window) return i;
  }
  return std::nullopt;
}

asio::awaitable<core::CommandAnswer> remote_share_state(const core::CommandContext& context) {
  const core::App& app = context.app;
  core::Arguments args(context.name, context.args);
  auto active = args.boolean("active");
  if (!active) co_return Failure(active.error());
  auto width = args.optional_u32("width");
  if (!width) co_return Failure(width.error());
  auto height = args.optional_u32("height");
  if (!height) co_return Failure(height.error());
  auto whole_screen = args.boolean("wholeScreen");
  if (!whole_screen) co_return Failure(whole_screen.error());

  // The end of a share needs no session, so the state can be cleared even after the session is
  // over.
  if (!*active) {
    reset_control_state(app);
    co_return Json(nullptr);
  }
  const auto session = core::handoffs(app).authorize_capture(app);
  if (!session) co_return Failure(session.error());
  auto* host = app.find<platform::WebViewHost>();
  const std::string main_label(core::main_window_label);
  if (host == nullptr || !host->exists(main_label)) co_return Failure(main_window_missing_text);
  // The monitor queries wait for the main loop: they run on the blocking lane.
  auto list = [host, main_label] { return host->available_monitors(main_label); };
  const auto monitors = co_await core::runtime_for(app).blocking(std::move(list));
  if (!monitors) co_return Failure(monitors_missing_text);
  auto current = [host, main_label] { return host->current_monitor(main_label); };
  const auto holding = co_await core::runtime_for(app).blocking(std::move(current));

  std::vector<MonitorCandidate> candidates;
  for (const auto& monitor : *monitors) {
    // The outer value says that the query was answered, the inner one that the window is on a
    // monitor. Monitors are matched by their position; without an answer no candidate holds the
    // window.
    const bool holds = holding && *holding && (*holding)->position.x == monitor.position.x &&
                       (*holding)->position.y == monitor.position.y;
    candidates.push_back({shared_monitor_of(monitor), holds});
  }
  std::optional<std::size_t> picked;
  // A share that is not a whole screen, or comes without its size, picks no monitor.
  if (*whole_screen && *width && *height) picked = pick_shared_monitor(candidates, **width, **height);

  // What an earlier share left behind is cleared before the new session is written. This comes
  // after the monitor queries, so the record is not locked while they are awaited.
  reset_control_state(app);
  auto record = control_state(app).lock();
  if (!record) co_return Failure(assistance_unavailable_text);
  record->session_id = *session;
  control_state(app).banner_loop.wake();
  // The session stays bound without a monitor, so a later consent is answered with
  // whole_screen_text.
  if (!picked) co_return Json(nullptr);
  record->shared_monitor = candidates[*picked].monitor;
  // Candidates were added one for each monitor in the same order, so the index fits both lists.
  record->monitor_id = control::monitor_id((*monitors)[*picked]);
  record->devices = control_devices(app);
  co_return Json(*record->monitor_id);
}

asio::awaitable<core::CommandAnswer> remote_control_consent(const core::CommandContext& context) {
  const core::App& app = context.app;
  auto granted = core::Arguments(context.name, context.args).boolean("granted");
  if (!granted) co_return Failure(granted.error());
  // Withdrawing consent asks for no session or capability, so the user can end control whatever
  // their state.
  if (!*granted) {
    release_control(app);
    co_return Json(nullptr);
  }
  const auto session = core::handoffs(app).authorize_capture(app);
  if (!session) co_return Failure(session.error());
  if (!core::handoffs(app).capability_authorized(app, "MOUSE_CONTROL")) co_return Failure(control_closed_text);
  const auto devices = control_devices(app);
  // A session whose desktop this program cannot reach is no missing permission: there is
  // nothing to allow in the settings, and the banner could not be placed.
  if (!devices->desktop_reachable()) co_return Failure(banner_place_text);
  // No system settings pane grants input here, so nothing is opened: the text says what is
  // missing.
  if (!devices->injector().trusted()) co_return Failure(accessibility_text);
  SharedMonitor monitor;
  {
    // The lock ends with this block, before the banner is awaited; the monitor is copied out for
    // that reason.
    auto record = control_state(app).lock();
    if (!record) co_return Failure(assistance_unavailable_text);
    if (record->session_id != *session) co_return Failure(share_first_text);
    if (!record->shared_monitor) co_return Failure(whole_screen_text);
    record->devices = devices;
    record->control = true;
    record->paused_until.reset();
    // Both marks of the activity detector start at the present, so input from before the consent
    // does not pause the technician.
    record->last_injected_ms = devices->monotonic_ms();
    record->last_local_input_ms = devices->last_local_input_ms();
    record->rate_window_start.reset();
    monitor = *record->shared_monitor;
  }
  // Control was switched on before the banner is shown, so a banner that fails must take it back:
  // there is no control without a visible banner.
  if (auto refused = co_await show_control_banner(app, monitor)) {
    release_control(app);
    co_return Failure(std::move(*refused));
  }
  auto* host = app.find<platform::WebViewHost>();
  const std::string main_label(core::main_window_label);
  if (host != nullptr && host->exists(main_label)) {
    auto off = [host, main_label] { (void)host->set_always_on_top(main_label, false); };  // a refusal is let be
    (void)co_await core::await_main_thread(app, window_call_limit, std::move(off));
  }
  co_return Json(nullptr);
}

}  // namespace velmo::control
