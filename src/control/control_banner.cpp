/*
 * Keeps a small always-on-top window over the shared monitor while control is granted, and takes
 * control away when that window cannot be shown. A background loop and the status command both run
 * the same refresh: it copies the control record under its lock, checks the copy against the
 * capture gate and the session's capability, then resets the record, releases control or shows the
 * banner. Window calls that show the banner or raise the main window run on the main thread and
 * are awaited with a time limit. The record's lock must be free before a release or reset, since
 * those take it themselves.
 */
#include "control/control_banner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/failure.h"
#include "core/handoffs.h"
#include "control/control_texts.h"
#include "control/control_release.h"
#include "control/remote_input.h"
#include "core/arguments.h"
#include "core/main_thread_call.h"
#include "core/main_window.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "core/watchdog.h"

namespace velmo::control {
namespace {

// Zero, negative, infinite and NaN scales all count as 1, so the geometry below stays finite for
// them.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1; }

// Truncated toward zero and kept within the unsigned 32-bit range.
std::uint32_t pixels(double value) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also gives
  // 0; converting NaN to an integer would be undefined.
  if (!(value > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(value, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
}

std::int32_t offset(double value) {
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  // std::clamp hands NaN through unchanged, so it has to be caught before the cast.
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value, low, high));
}

// Steps 2 to 7 of showing the banner, on the main thread.
std::optional<std::string> show_banner_on_main(platform::WebViewHost& host, const SharedMonitor& monitor) {
  const std::string label(assist_banner_label);
  // The window is created once and reused on later calls; only a failed creation gives the build
  // text.
  if (!host.exists(label) && !host.create_window(banner_window_settings())) return std::string(banner_build_text);
  const BannerGeometry place = banner_geometry(monitor);
  // The chain stops at the first refusal, and show comes last, so a hidden banner is not made
  // visible before it has its size and place.
  const bool shown = host.set_physical_size(label, place.size) && host.set_physical_position(label, place.position) &&
                     host.set_always_on_top(label, true) && host.show(label);
  if (!shown) return std::string(banner_place_text);
  return std::nullopt;
}

}  // namespace

// Example: a monitor at x 1920, y 0, 1920 wide, scale 1.5. Width is 680 × 1.5 = 1020, height 76 ×
// 1.5 = 114, spare 900, so x is 1920 + 450 = 2370 and y is 18. On a monitor narrower than the
// scaled banner the width is cut to the monitor's and spare is 0, which puts the banner at its
// left edge.
BannerGeometry banner_geometry(const SharedMonitor& monitor) {
  const double s = usable_scale(monitor.scale_factor);
  const std::uint32_t width = std::min(pixels(680 * s), monitor.width);
  const std::uint32_t height = pixels(76 * s);
  const std::uint32_t spare = monitor.width > width ? monitor.width - width : 0;
  // 32-bit sums, as the window system takes them.
  const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(monitor.x) + spare / 2);
  // A negative origin survives the unsigned sum: y -1080 plus 18 wraps back to -1062 in the signed
  // cast.
  const auto y =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(monitor.y) + static_cast<std::uint32_t>(offset(12 * s)));
  return {{width, height}, {x, y}};
}

platform::WindowSettings banner_window_settings() {
  platform::WindowSettings settings;
  settings.label = assist_banner_label;
  settings.title = assist_banner_title;
  settings.url = platform::local_page_url(assist_banner_page);
  // The unscaled size of banner_geometry; showing the banner replaces it with physical pixels for
  // the monitor.
  settings.size = {680, 76};
  settings.visible = false;
  // Undecorated, so the user cannot resize it; GTK would ignore our own resizes otherwise.
  settings.resizable = true;
  settings.decorations = false;
  settings.transparent = true;
  settings.shadow = false;
  settings.always_on_top = true;
  settings.skip_taskbar = true;
  // Together with the next setting this leaves the keyboard focus with the window the user or
  // technician is working in.
  settings.focusable = false;
  settings.focus = false;
  settings.browser_arguments = core::run_time_browser_arguments;
  return settings;
}

void hide_control_banner(const core::App& app) {
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr || !host->exists(assist_banner_label)) return;
  // Posted without waiting, so the banner may still be visible for a moment after the return. The
  // closure holds the bare host pointer, so the host must outlive the posted call.
  core::post_to_main_thread(app, [host] { (void)host->hide(assist_banner_label); });  // already gone: nothing to hide
}

asio::awaitable<std::optional<std::string>> show_control_banner(const core::App& app, SharedMonitor monitor) {
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr) co_return std::string(banner_build_text);
  // Where windows cannot be placed over a monitor, the banner would land anywhere.
  if (!control_devices(app)->desktop_reachable()) co_return std::string(banner_place_text);
  // Host and monitor are captured by value, so the closure does not depend on this coroutine's
  // frame.
  auto show = [host, monitor]() -> std::optional<std::string> {
    core::set_web_view_phase("BANNER");
    auto answer = show_banner_on_main(*host, monitor);
    core::clear_web_view_phase();
    return answer;
  };
  // The result has two layers: the outer one is empty when the main thread gave no answer in time,
  // the inner one holds the text of a failure, or nothing on success.
  auto answer = co_await core::await_main_thread(app, window_call_limit, std::move(show));
  if (!answer) co_return std::string(banner_build_text);  // the main loop did not take it in time
  co_return std::move(*answer);
}

asio::awaitable<void> refresh_control_banner(const core::App& app) {
  bool control = false;
  std::optional<std::string> session_id;
  std::optional<SharedMonitor> monitor;
  {
    // The lock lasts only for these copies: it must not be held across the co_await below, nor
    // while release_control or reset_control_state lock the record.
    auto record = control_state(app).lock();
    if (!record) co_return;
    control = record->control;
    session_id = record->session_id;
    monitor = record->shared_monitor;
  }
  if (!session_id) co_return;
  const auto session = core::handoffs(app).authorize_capture(app);
  // A refusal by the gate and an answer naming another session are treated alike: the binding
  // itself no longer holds, so the whole record goes, not just control.
  if (!session || *session != *session_id) {
    reset_control_state(app);
    co_return;
  }
  // Checked after the gate, so that a share without control is also unbound once its session may
  // no longer be captured.
  if (!control) co_return;
  // Losing the capability ends control only; the share stays bound.
  if (!core::handoffs(app).capability_authorized(app, "MOUSE_CONTROL")) {
    release_control(app);
    co_return;
  }
  if (!monitor) co_return;
  auto* host = app.find<platform::WebViewHost>();
  // An unknown visibility counts as hidden, so the banner is shown again rather than assumed
  // present.
  if (host != nullptr && host->is_visible(assist_banner_label).value_or(false)) co_return;
  // Control does not go on without its banner: any failure text, including a timeout, leads to a
  // release, and the text itself is dropped.
  if (auto refused = co_await show_control_banner(app, *monitor)) release_control(app);
}

namespace {

// A record whose lock cannot be had counts as unbound, which lets the loop sleep.
bool share_bound(const core::App& app) {
  auto record = control_state(app).lock();
  return record && record->session_id.has_value();
}

}  // namespace

void start_control_banner_task(const core::App& app) {
  // Without a bound share there is nothing to keep in line: the loop sleeps until a share
  // binds (remote_share_state wakes it).
  core::LoopPass pass = [&app]() -> asio::awaitable<core::LoopNext> {
    // The refresh comes first because it may reset the record; the binding is then read afresh,
    // and an ended share puts the loop to sleep at once.
    co_await refresh_control_banner(app);
    co_return share_bound(app) ? core::LoopNext::after(control_banner_period) : core::LoopNext::when_woken();
  };
  control_state(app).banner_loop.start(app, std::move(pass));
}

// Refreshes first, so a grant that no longer holds is gone before it is reported. When the record
// cannot be locked, the three false values set beforehand are the answer.
asio::awaitable<core::CommandAnswer> remote_control_status(const core::CommandContext& context) {
  const core::App& app = context.app;
  co_await refresh_control_banner(app);
  Json answer = Json::object();
  answer["wholeScreen"] = false;
  answer["control"] = false;
  answer["paused"] = false;
  auto record = control_state(app).lock();
  if (!record) co_return answer;
  // One reading serves both the activity check and the pause comparison, taken from the devices
  // bound with the share when there are some.
  const auto now = record->devices ? record->devices->now() : control_devices(app)->now();
  if (record->control) (void)note_local_activity(*record, now);  // the pause below reads what it found
  answer["wholeScreen"] = record->shared_monitor.has_value();
  answer["control"] = record->control;
  // The comparison is strict: at the very instant paused_until the pause is over.
  answer["paused"] = record->control && record->paused_until && now < *record->paused_until;
  co_return answer;
}

asio::awaitable<core::CommandAnswer> remote_control_release(const core::CommandContext& context) {
  release_control(context.app);
  co_return Json(nullptr);
}

asio::awaitable<core::CommandAnswer> remote_attention(const core::CommandContext& context) {
  const core::App& app = context.app;
  auto on = core::Arguments(context.name, context.args).boolean("on");
  if (!on) co_return Failure(on.error());
  auto* host = app.find<platform::WebViewHost>();
  const std::string main_label(core::main_window_label);
  if (host == nullptr || !host->exists(main_label)) co_return Failure(main_window_missing_text);
  // Handled before the assistance check, so the main window can still leave the top after the
  // assistance has ended.
  if (!*on) {
    auto off = [host, main_label] { (void)host->set_always_on_top(main_label, false); };  // a refusal changes nothing
    (void)co_await core::await_main_thread(app, window_call_limit, std::move(off));
    co_return Json(nullptr);
  }
  if (!core::handoffs(app).assistance_in_progress(app)) co_return Failure(no_assistance_text);
  // Each request is tried whatever became of the one before.
  auto call_attention = [host, main_label] {
    if (host->is_minimized(main_label).value_or(false)) (void)host->unminimize(main_label);
    (void)host->show(main_label);
    (void)host->set_always_on_top(main_label, true);
    (void)host->focus(main_label);
    (void)host->request_user_attention(main_label);
  };
  (void)co_await core::await_main_thread(app, window_call_limit, std::move(call_attention));
  co_return Json(nullptr);
}

}  // namespace velmo::control
