/*
 * Keeps user notices and carries out the local stop of a remote session, while the background
 * loops, health loading and update check do nothing and answer at once. A notice goes from the
 * catalogue through a cooldown and the in-memory list to the desktop, and each stage can end that
 * path. A local stop records the session id, pauses capture, then resets control, guidance and
 * capture in turn. The shared state sits in guarded records reached through the App; when a lock
 * yields nothing, that piece of work is skipped and the rest goes on.
 */
#include "core/startup_standins.h"

#include "common/clock.h"
#include "common/uuid.h"
#include "core/data_folder.h"
#include "core/local_stop_marker.h"
#include "engine/capture_policy.h"
#include "engine/remote_runtime_state.h"
#include "engine/screen_capture_state.h"
#include "guidance/guidance_state.h"
#include "health/health_state.h"
#include "platform/notifier.h"
#include "platform/web_view.h"

namespace velmo::core::standins {
namespace {

constexpr std::size_t notices_kept = 50;
constexpr std::size_t max_key_bytes = 160;
constexpr std::size_t max_cooldown_keys = 255;

struct CatalogueNotice {
  std::string_view code;
  std::string_view title;
  std::string_view message;
  std::string_view section;
  std::string_view category;
};

constexpr CatalogueNotice catalogue[] = {
    {"BACKGROUND", "Mon Velmo continue de fonctionner en arrière-plan.", "", "Accueil", "INFORMATION"},
};

// Returns a pointer into the constant catalogue, so it stays valid for the whole program; null for
// a code that is not listed.
const CatalogueNotice* find_notice(std::string_view code) {
  for (const CatalogueNotice& notice : catalogue) {
    if (notice.code == code) return &notice;
  }
  return nullptr;
}

// A Clock placed in the App wins over the system clock, so whoever fills the App decides the time
// that cooldowns are measured with.
std::uint64_t now_ms(const App& app) {
  const Clock* clock = app.find<Clock>();
  return clock != nullptr ? clock->now_ms() : SystemClock::instance().now_ms();
}

// Puts the notice in the list unless its key is still cooling down; false when dropped.
bool accept_notice(const App& app, const CatalogueNotice& notice, std::string_view key,
                   std::uint64_t cooldown_seconds) {
  // The guard is held to the end of the function, so the cooldown check, the new timestamp and the
  // list entry form one step for other threads.
  auto center = health::health_state(app).center.lock();
  if (!center) return false;
  const std::uint64_t now = now_ms(app);
  const std::uint64_t cooldown_ms = cooldown_seconds * 1000;
  // With a 60 s cooldown and a key last accepted at 10000 ms, a call at 69999 is dropped and one
  // at 70000 passes. If the clock went backwards, the first comparison avoids an unsigned
  // wrap-around and the notice passes.
  if (const auto last = center->cooldowns.find(std::string(key));
      last != center->cooldowns.end() && now >= last->second && now - last->second < cooldown_ms) {
    return false;
  }
  if (center->cooldowns.size() > max_cooldown_keys) return false;
  center->cooldowns[std::string(key)] = now;
  health::Notice entry;
  entry.id = uuid_v4().value_or("");
  entry.title = notice.title;
  entry.message = notice.message;
  entry.section = notice.section;
  entry.created_at_ms = now;
  // Newest first, so the resize below cuts the oldest entry once a 51st arrives.
  center->entries.insert(center->entries.begin(), std::move(entry));
  if (center->entries.size() > notices_kept) center->entries.resize(notices_kept);
  return true;
}

// The master switch is tested first; a category other than the two named ones then depends on that
// switch alone. Unreadable preferences count as a refusal.
bool desktop_notice_allowed(const App& app, std::string_view category) {
  auto preferences = health::health_state(app).preferences.lock();
  if (!preferences || !preferences->notifications_enabled) return false;
  if (category == "INFORMATION") return preferences->information_notifications;
  if (category == "UPDATE") return preferences->update_notifications;
  return true;
}

void reset_control_state(const App& app) {
  auto record = control::control_state(app).lock();
  if (!record) return;
  // Must come before the record is replaced, since the fresh record no longer tells which buttons
  // were down.
  release_pressed_buttons(*record);
  *record = control::RemoteControl{};
}

void stop_screen_capture(const App& app) {
  reset_control_state(app);
  clear_guidance(app);
  if (auto capture = engine::screen_capture_state(app).lock()) *capture = engine::ScreenCaptureRecord{};
}

}  // namespace

std::expected<void, std::string> load_health_state(const App&) { return {}; }
void start_health_task(const App&) {}
void start_speedtest_scheduler(const App&) {}
void start_backup_scheduler(const App&) {}
void start_update_task(const App&) {}
void start_notification_poll_loop(const App&) {}
void start_guidance_overlay_task(const App&) {}
void start_control_banner_task(const App&) {}
void start_auth_background_task(const App&) {}
void start_agent_runtime_task(const App&) {}
void start_update_check(const App&) {}

bool relaunch_record_says_hidden(const App&) { return false; }

void release_pressed_buttons(control::RemoteControl& record) {
  record.pressed_left = false;
  record.pressed_middle = false;
  record.pressed_right = false;
}

// The frame is dropped first, under a lock that ends with its statement, so no guidance lock is
// held during the web-view calls. Failures of those calls are ignored, which lets a teardown
// continue.
void clear_guidance(const App& app) {
  if (auto frame = guidance::guidance_state(app).frame.lock()) frame->reset();
  auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr || !host->exists("guidance-overlay")) return;
  [[maybe_unused]] auto sent = host->emit("velmo-guidance", Json(nullptr), platform::EmitTargets::to("guidance-overlay"));
  [[maybe_unused]] auto hidden = host->hide("guidance-overlay");
}

void stop_local_session_on_quit(const App& app) {
  std::optional<std::string> session_id;
  // The id is copied out so that the runtime lock is released before the policy locks are taken
  // and the marker file is written.
  if (auto runtime = engine::remote_runtime_state(app).lock(); runtime && runtime->session) {
    session_id = runtime->session->id;
  }
  if (session_id) {
    auto& policy = engine::capture_policy_state(app);
    bool recorded = false;
    if (auto stopped = policy.stopped_session_id.lock()) {
      *stopped = *session_id;
      recorded = true;
    }
    if (auto paused = policy.capture_paused.lock()) *paused = true;
    // The marker is written only after the id was recorded in memory and when a data folder is
    // known. Both policy guards have ended by then, so the file work holds neither.
    if (const auto folder = app_data_folder(app); recorded && folder) write_local_stop_marker(*folder, *session_id);
  }
  // Runs even without a session, so leftover control, guidance or capture state is cleared too.
  stop_screen_capture(app);
}

void send_notification(const App& app, std::string_view code, std::string_view key, std::uint64_t cooldown_seconds) {
  const CatalogueNotice* notice = find_notice(code);
  // The limit counts bytes, not characters: a key of 160 passes, one of 161 is dropped without a
  // trace.
  if (notice == nullptr || key.size() > max_key_bytes) return;
  if (!accept_notice(app, *notice, key, cooldown_seconds)) return;
  // Checked after the notice was stored: a user who switched desktop notices off still finds it in
  // the list, and its cooldown has started.
  if (!desktop_notice_allowed(app, notice->category)) return;
  if (auto* notifier = app.find<platform::Notifier>()) {
    [[maybe_unused]] auto shown = notifier->show(notice->title, notice->message);
  }
}

}  // namespace velmo::core::standins
