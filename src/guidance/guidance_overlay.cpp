/*
 * Puts a guide frame on screen and takes it away again. Showing runs as a coroutine: it lists the
 * monitors on the blocking lane, prepares the window on the main thread, stores the frame, wakes
 * the overlay loop, sends the page its frame and only then makes the window visible. Clearing
 * undoes this from the stored frame outwards. The shared frame in GuidanceState is what the loop
 * and the snapshot later check.
 */
#include "guidance/guidance_overlay.h"

#include <optional>
#include <string>

#include "common/failure.h"
#include "control/control_devices.h"
#include "control/control_state.h"
#include "control/control_texts.h"
#include "core/main_thread_call.h"
#include "core/main_window.h"
#include "core/runtime.h"
#include "guidance/guidance_state.h"
#include "control/monitor_id.h"
#include "guidance/guidance_texts.h"

namespace velmo::guidance {
namespace {

// Steps 4 to 7 of showing a frame, on the main thread: the window built or reused, made
// click-through and laid over the monitor. A session where it could not cover the monitor,
// or a screen without a compositor, where its transparent parts would black the shared
// screen out, gets no overlay at all.
std::optional<std::string> prepare_overlay_on_main(platform::WebViewHost& host, const control::ControlDevices& devices,
                                                   const platform::Monitor& monitor) {
  const std::string label(guidance_overlay_label);
  if (!devices.overlay_possible()) return std::string(overlay_build_text);
  // An existing window is reused, so it is built at most once while it exists; the steps below run
  // again for each frame, since the monitor may differ.
  if (!host.exists(label) && !host.create_window(overlay_window_settings())) return std::string(overlay_build_text);
  if (!host.set_ignore_cursor_events(label, true)) return std::string(click_through_text);
  if (!host.set_physical_position(label, monitor.position)) return std::string(monitor_place_text);
  if (!host.set_physical_size(label, monitor.size)) return std::string(monitor_place_text);
  return std::nullopt;
}

}  // namespace

platform::WindowSettings overlay_window_settings() {
  platform::WindowSettings settings;
  settings.label = guidance_overlay_label;
  settings.title = guidance_overlay_title;
  settings.url = platform::local_page_url(guidance_overlay_page);
  // Shown only as the last step of show_guidance_overlay, once the window is placed and its page
  // has been sent the frame.
  settings.visible = false;
  settings.transparent = true;
  settings.decorations = false;
  settings.shadow = false;
  // Undecorated, so the user cannot resize it; GTK would ignore our own resizes otherwise.
  settings.resizable = true;
  settings.always_on_top = true;
  settings.skip_taskbar = true;
  // Keeps the keyboard with the window the user is working in.
  settings.focusable = false;
  settings.focus = false;
  settings.browser_arguments = core::run_time_browser_arguments;
  return settings;
}

asio::awaitable<std::expected<void, std::string>> show_guidance_overlay(const core::App& app, GuideFrame frame) {
  auto* host = app.find<platform::WebViewHost>();
  const std::string main_label(core::main_window_label);
  // The main window is needed because the monitors are listed through it.
  if (host == nullptr || !host->exists(main_label)) co_return Failure(control::main_window_missing_text);
  auto list = [host, main_label] { return host->available_monitors(main_label); };
  const auto monitors = co_await core::runtime_for(app).blocking(std::move(list));
  if (!monitors) co_return Failure(control::monitors_missing_text);
  std::optional<platform::Monitor> monitor;
  for (const auto& candidate : *monitors) {
    if (control::monitor_id(candidate) == frame.monitor_id) {
      monitor = candidate;
      break;
    }
  }
  // The frame names a monitor by id; when no listed monitor has that id there is nowhere to lay
  // the overlay.
  if (!monitor) co_return Failure(monitor_gone_text);

  // The closure holds its own copy of the monitor rather than a reference to this coroutine's
  // locals; the host is a plain pointer and must outlive the call.
  auto prepare = [host, devices = control::control_devices(app), place = *monitor] {
    return prepare_overlay_on_main(*host, *devices, place);
  };
  const auto prepared = co_await core::await_main_thread(app, control::window_call_limit, std::move(prepare));
  // Two layers: an empty outer value means the main thread gave no result, while a text in the
  // inner one names the step that failed. An empty inner value is success.
  if (!prepared) co_return Failure(overlay_build_text);
  if (*prepared) co_return Failure(std::move(**prepared));

  {
    // Stored before the wake below: a loop woken earlier could find no frame and go back to sleep.
    // The scope frees the lock before the event is sent.
    auto stored = guidance_state(app).frame.lock();
    if (!stored) co_return Failure(guide_unavailable_text);
    *stored = frame;
  }
  guidance_state(app).overlay_loop.wake();
  if (!emit_guide_frame(app, frame)) co_return Failure(guide_unavailable_text);
  auto show = [host] { return host->show(guidance_overlay_label).has_value(); };
  const auto shown = co_await core::await_main_thread(app, control::window_call_limit, std::move(show));
  if (!shown || !*shown) co_return Failure(guide_unavailable_text);
  co_return std::expected<void, std::string>{};
}

// Addressed to the overlay's label alone, so other windows do not get the event. False means no
// host or a failed send.
bool emit_guide_frame(const core::App& app, const GuideFrame& frame) {
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr) return false;
  return host
      ->emit(guidance_event, guide_frame_json(frame), platform::EmitTargets::to(std::string(guidance_overlay_label)))
      .has_value();
}

void clear_guidance(const core::App& app) {
  // The frame goes first, so a later loop pass or snapshot finds nothing. If the lock cannot be
  // had, the overlay is still emptied and hidden.
  if (auto frame = guidance_state(app).frame.lock()) frame->reset();
  auto* host = app.find<platform::WebViewHost>();
  const std::string overlay(guidance_overlay_label);
  if (host == nullptr || !host->exists(overlay)) return;
  // The overlay may already be gone; there is nothing more to do then.
  (void)host->emit(guidance_event, Json(nullptr), platform::EmitTargets::to(overlay));
  // Posted without waiting, so the caller may return before the window is hidden; the null event
  // has been sent by then.
  core::post_to_main_thread(app, [host, overlay] { (void)host->hide(overlay); });
}

}  // namespace velmo::guidance
