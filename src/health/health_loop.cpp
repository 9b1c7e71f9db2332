/*
 * Runs the periodic health pass: collect when due, then upload when due. A collected snapshot goes
 * to the file and then into the shared status, from which the upload step copies it. The outcome
 * of the upload sets the next deadline and the connection fields of the status, and an accepted
 * answer also yields alerts that are posted as notices. Deadlines, failure count and latency
 * belong to the loop object and are kept between passes, while file and collector work is sent to
 * the blocking lane.
 */
#include "health/health_loop.h"

#include <algorithm>
#include <limits>

#include "common/failure.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/diagnostics.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "engine/capture_policy.h"
#include "health/collector.h"
#include "health/health_load.h"
#include "health/health_state.h"
#include "health/health_upload.h"
#include "health/notification_center.h"
#include "health/state_file.h"
#include "platform/autostart.h"

namespace velmo::health {
namespace {

constexpr std::uint64_t second_ms = 1000;

// The 64-bit factor makes the product 64-bit: 300 seconds give 300,000 ms.
std::uint64_t interval_ms(const Preferences& preferences) {
  return preferences.collection_interval_seconds * second_ms;
}

// A poisoned role lock counts as not being an agent, so nothing is uploaded.
bool agent_role(const core::App& app) {
  auto role = engine::capture_policy_state(app).role.lock();
  return role && *role == "agent";
}

}  // namespace

std::uint64_t retry_delay_ms(std::uint32_t failures_before) {
  // No earlier failure gives 30 s, one gives 60 s, five give 960 s; six would give 1,920 s and is
  // cut to 1,800 s. Limiting the shift to 6 also keeps it defined for large counts, as shifting a
  // 64-bit value by 64 or more is not.
  const std::uint64_t seconds = std::min<std::uint64_t>(30ull << std::min<std::uint32_t>(failures_before, 6), 1'800);
  return seconds * second_ms;
}

std::string alert_key(std::string_view device_id, const Alert& alert) {
  // Cooldowns are kept per key, so the same alert type on two volumes is held back separately.
  // Without a volume the last colon stays, as in "d1:disk:".
  return std::string(device_id) + ":" + alert.type + ":" + alert.volume_id.value_or("");
}

// The hooks hold the App by reference, so it must outlive them and the work they start.
HealthLoopHooks health_loop_hooks(const core::App& app) {
  HealthLoopHooks hooks;
  hooks.is_agent_role = [&app] { return agent_role(app); };
  hooks.load_enrollment =
      [&app]() -> asio::awaitable<std::expected<std::optional<core::EnrollmentState>, std::string>> {
    auto job = [&app] { return auth::load_agent_enrollment(app); };
    co_return co_await core::runtime_for(app).blocking(std::move(job));
  };
  hooks.collect = [&app]() -> asio::awaitable<std::expected<DeviceHealth, std::string>> {
    auto job = [&app]() -> std::expected<DeviceHealth, std::string> {
      // An exception becomes an ordinary error text, so collect records the failure and sets its
      // next deadline instead of being unwound.
      try {
        return collect_device_health(app);
      } catch (...) {
        return Failure("panicked");  // a failed run like any other
      }
    };
    co_return co_await core::runtime_for(app).blocking(std::move(job));
  };
  hooks.store_snapshot = [&app](const DeviceHealth& snapshot) -> asio::awaitable<void> {
    // The job borrows the snapshot: the caller must keep it alive and unchanged until the await
    // ends.
    auto job = [&app, &snapshot] {
      const auto folder = core::app_data_folder(app);
      if (!folder) return;
      (void)write_state_file(*folder / health_file_name, device_health_json(snapshot));  // silent by design
    };
    co_await core::runtime_for(app).blocking(std::move(job));
  };
  hooks.upload = [&app](const core::EnrollmentState& enrollment, const Preferences& preferences,
                        const DeviceHealth& snapshot) {
    return send_health_upload(app, enrollment, preferences, snapshot);
  };
  // Latency is measured on the steady clock, which changes to the wall clock do not disturb.
  hooks.monotonic = [&app] { return core::app_clock(app).monotonic(); };
  return hooks;
}

asio::awaitable<bool> HealthLoop::run_one_pass(std::uint64_t pass_ms) {
  auto& state = health_state(app_);
  Preferences preferences;
  {
    auto held = state.preferences.lock();
    if (!held) co_return false;
    // The pass works on a copy, so the lock is not held across the awaits below.
    preferences = *held;
  }
  const std::uint64_t generation = state.preferences_generation.load();
  bool collect_now = pass_ms >= next_collection_ms_;
  // A changed generation clears both deadlines, even a running retry wait, and lets a switched-off
  // sharing choice be reported again. The failure count is kept, so if the immediate upload fails,
  // its wait continues the doubling.
  if (generation != seen_generation_) {
    seen_generation_ = generation;
    sharing_off_reported_ = false;
    next_collection_ms_ = 0;
    next_upload_ms_ = 0;
    // Needed because collect_now was worked out from the old deadline.
    collect_now = true;
  }
  // Collecting first lets an upload in the same pass send the new snapshot.
  if (collect_now) co_await collect(pass_ms, preferences);
  co_await maybe_upload(pass_ms, preferences);
  co_return true;
}

asio::awaitable<void> HealthLoop::collect(std::uint64_t pass_ms, const Preferences& preferences) {
  auto snapshot = co_await hooks_.collect();
  auto& state = health_state(app_);
  if (!snapshot) {
    core::record_diagnostic(app_, "COLLECT", "UNAVAILABLE");
    // The previous snapshot stays in the status beside the error, and an upload may still send it.
    if (auto status = state.status.lock()) status->error = std::string(collection_unavailable_text);
  } else {
    core::record_diagnostic(app_, "COLLECT", "OK");
    // Filing must finish before the move below empties the local snapshot.
    co_await hooks_.store_snapshot(*snapshot);
    if (auto status = state.status.lock()) {
      status->health = std::move(*snapshot);
      status->simulation.reset();
    }
  }
  // Counted from the start of the pass, after success and failure alike: a pass at 10,000 with a
  // 60 s interval makes the next collection due at 70,000.
  next_collection_ms_ = pass_ms + interval_ms(preferences);
}

asio::awaitable<void> HealthLoop::maybe_upload(std::uint64_t pass_ms, const Preferences& preferences) {
  if (!hooks_.is_agent_role()) co_return;
  if (pass_ms < next_upload_ms_) co_return;
  // With sharing off, uploads go on only until one is accepted; after that the loop stays quiet
  // until the preferences generation changes.
  if (!preferences.health_sharing_enabled && sharing_off_reported_) co_return;
  auto& state = health_state(app_);
  std::optional<DeviceHealth> snapshot;
  // Copied under the lock, because the awaits below must not hold it and the latency is changed on
  // this copy alone.
  if (auto status = state.status.lock()) snapshot = status->health;
  const auto enrollment = co_await hooks_.load_enrollment();
  // No snapshot, a failed enrolment read and no enrolment are all met with another look 30 s
  // later. None counts as a failed upload, so the retry wait does not grow.
  if (!snapshot || !enrollment || !*enrollment) {
    next_upload_ms_ = pass_ms + enrollment_look_again_ms;
    co_return;
  }
  const core::EnrollmentState& enrolled = **enrollment;
  if (auto status = state.status.lock()) status->device_id = enrolled.device_id;
  // The page and the file keep the collector's value; the upload tells the last latency.
  if (snapshot->system) snapshot->system->velmo_latency_ms = last_latency_ms_;
  const auto started = hooks_.monotonic();
  const auto answer = co_await hooks_.upload(enrolled, preferences, *snapshot);
  if (!answer) {
    failed(pass_ms, answer.error());
    co_return;
  }
  // The loop's own deadline and counters are settled before the answer is published, so they do
  // not depend on its alerts.
  accepted(pass_ms, preferences, started);
  co_await publish_answer(pass_ms, enrolled, *answer);
}

void HealthLoop::accepted(std::uint64_t pass_ms, const Preferences& preferences,
                          std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(hooks_.monotonic() - started).count();
  // A clock hook that runs backwards gives 0 rather than a huge unsigned value; a time beyond 32
  // bits leaves the latency unknown.
  if (elapsed < 0) {
    last_latency_ms_ = 0;
  } else if (static_cast<std::uint64_t>(elapsed) <= std::numeric_limits<std::uint32_t>::max()) {
    last_latency_ms_ = static_cast<std::uint32_t>(elapsed);
  } else {
    last_latency_ms_.reset();
  }
  consecutive_failures_ = 0;
  // The accepted upload carried the current choice: with sharing off it closes the gate in
  // maybe_upload, with sharing on it opens it.
  sharing_off_reported_ = !preferences.health_sharing_enabled;
  next_upload_ms_ = pass_ms + interval_ms(preferences);
}

asio::awaitable<void> HealthLoop::publish_answer(std::uint64_t pass_ms, const core::EnrollmentState& enrollment,
                                                 const Json& answer) {
  const std::uint64_t cooldown = answer_cooldown_seconds(answer);
  std::vector<Alert> alerts = answer_alerts(answer);
  auto& state = health_state(app_);
  // A list of 201 alerts is neither posted nor stored and the earlier alerts stay, yet the upload
  // still counts as connected below.
  if (alerts.size() <= max_alerts) {
    // Posting saves the notices file: off the workers.
    auto post = [this, &alerts, &enrollment, cooldown] {
      for (const Alert& alert : alerts) {
        send_notification(app_, alert.type, alert_key(enrollment.device_id, alert), cooldown);
      }
    };
    co_await core::runtime_for(app_).blocking(std::move(post));
    // The move waits until the posting job is done, since that job reads the same vector by
    // reference.
    if (auto status = state.status.lock()) status->alerts = std::move(alerts);
  }
  if (auto status = state.status.lock()) {
    status->connected = true;
    status->last_sent_at_ms = pass_ms;
    status->next_retry_at_ms.reset();
    status->error.reset();
  }
}

void HealthLoop::failed(std::uint64_t pass_ms, const std::string& message) {
  core::record_diagnostic(app_, "RETRY", "SCHEDULED");
  // The wait is taken before the count goes up, so the first failure waits 30 s and the second 60
  // s.
  next_upload_ms_ = pass_ms + retry_delay_ms(consecutive_failures_);
  // The count stops at its maximum: wrapping to 0 would bring the wait back to 30 s.
  if (consecutive_failures_ < std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures_;
  if (auto status = health_state(app_).status.lock()) {
    status->connected = false;
    status->next_retry_at_ms = next_upload_ms_;
    status->error = message;
  }
}

void start_health_task(const core::App& app) {
  // The login-start facility keeps what it read: asked once here, off the main thread, the
  // page's first preferences ask finds the answer known.
  auto read_login_start = [&app] {
    if (auto* facility = app.find<platform::Autostart>()) (void)facility->is_enabled();
  };
  (void)core::runtime_for(app).spawn_blocking_detached(
      std::move(read_login_start));  // a runtime that cannot start runs no loop either
  // Shared ownership lets the step function carry the loop object, so deadlines and counters last
  // from pass to pass.
  auto loop = std::make_shared<HealthLoop>(app, health_loop_hooks(app));
  core::start_loop(app, [&app, loop]() -> asio::awaitable<core::LoopNext> {
    if (!co_await loop->run_one_pass(core::now_ms(app))) co_return core::LoopNext::end();
    co_return core::LoopNext::after(health_pass_period);
  });
}

}  // namespace velmo::health
