#include "core/main_window.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/failure.h"
#include "core/handoffs.h"
#include "core/diagnostics.h"
#include "core/main_thread_call.h"
#include "platform/main_thread.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

using namespace std::chrono_literals;

// Longest wait of another thread for the main loop to show the window.
constexpr auto show_wait = 5s;
constexpr std::uint64_t background_notice_cooldown_seconds = 31'536'000;

std::expected<void, std::string> show_on_main(platform::WebViewHost& host) {
  const std::string label(main_window_label);
  if (!host.exists(label) || !host.show(label)) return Failure(window_unavailable_text);
  // From here on a refused request or an unanswerable question only skips its own step.
  if (const auto minimised = host.is_minimized(label); minimised && *minimised) {
    [[maybe_unused]] auto ignored = host.unminimize(label);
  }
  [[maybe_unused]] auto on_top = host.set_always_on_top(label, true);
  [[maybe_unused]] auto focused = host.focus(label);
  [[maybe_unused]] auto off_top = host.set_always_on_top(label, false);
  if (const auto minimised = host.is_minimized(label); minimised && *minimised) {
    [[maybe_unused]] auto ignored = host.unminimize(label);
  }
  return {};
}

StartupProgress* startup_progress(const App& app) {
  const auto* launch = app.find<LaunchArguments>();
  return launch != nullptr ? launch->progress.get() : nullptr;
}

}  // namespace

bool has_background_switch(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, "--background") != arguments.end();
}

std::expected<void, std::string> show_main_window(const App& app) {
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr) return Failure(window_unavailable_text);
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr || main->is_main_thread()) return show_on_main(*host);
  auto shown = call_on_main_thread(app, show_wait, [host] { return show_on_main(*host); });
  if (!shown) return Failure(window_unavailable_text);
  return *shown;
}

void on_main_window_event(const App& app, platform::WindowEvent& event) {
  if (event.label != main_window_label || event.kind != platform::WindowEventKind::CloseRequested) return;
  const Handoffs& subsystems = handoffs(app);
  subsystems.stop_local_session_on_quit(app);
  subsystems.clear_guidance(app);
  // Without the icon (or with its state unreadable) the window really closes, and the
  // program ends with it: a window of its own left hidden (the guide's overlay, once an
  // assistance drew) would otherwise keep it running where nothing reaches it.
  if (!tray_available(app)) {
    if (auto* host = app.find<platform::WebViewHost>()) host->quit(0);
    return;
  }
  event.prevent_close();
  if (auto* host = app.find<platform::WebViewHost>()) {
    [[maybe_unused]] auto hidden = host->hide(main_window_label);
  }
  subsystems.send_notification(app, "BACKGROUND", "background-first", background_notice_cooldown_seconds);
}

void on_second_instance(const App& app, const std::vector<std::string>& arguments, const std::string&) {
  if (has_background_switch(arguments)) return;
  const auto serve = [&app] {
    if (StartupProgress* progress = startup_progress(app); progress != nullptr && !progress->setup_ended) {
      progress->show_requested = true;
      return;
    }
    (void)show_main_window(app);  // the other copy has ended; nobody to tell
  };
  // The hand-over arrives on the single-instance thread; the window work belongs to the
  // main loop, and the other copy need not wait for it.
  if (app.find<platform::MainThread>() == nullptr) return serve();
  post_to_main_thread(app, serve);
}

void setup_ended(const App& app) {
  StartupProgress* progress = startup_progress(app);
  if (progress == nullptr) return;
  progress->setup_ended = true;
  if (std::exchange(progress->show_requested, false)) (void)show_main_window(app);
}

void on_reopen(const App& app) { [[maybe_unused]] auto ignored = show_main_window(app); }

bool starts_hidden(const App& app) {
  if (const auto* launch = app.find<LaunchArguments>(); launch != nullptr && has_background_switch(launch->arguments)) {
    return true;
  }
  return handoffs(app).relaunch_record_says_hidden(app);
}

bool tray_available(const App& app) {
  auto available = app.get<Diagnostics>().tray_available.lock();
  return available && *available;
}

void mark_tray_available(const App& app) {
  if (auto available = app.get<Diagnostics>().tray_available.lock()) *available = true;
}

void mark_tray_unavailable(const App& app) {
  if (auto available = app.get<Diagnostics>().tray_available.lock()) *available = false;
}

}  // namespace velmo::core
