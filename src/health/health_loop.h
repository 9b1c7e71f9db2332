// The health loop: a pass every 5 seconds that collects a snapshot when one is due (every
// collection interval, and at once after the preferences change), files it, and uploads
// it signed when the computer is an enrolled agent and an upload is due. Failed uploads
// are retried after 30 s, doubling up to 1,800 s; the alerts of an accepted answer become
// notices. Written as a step (`HealthLoop::run_one_pass`) driven by a thin loop, so tests
// step it with their own times.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "auth/agent_link.h"
#include "common/json.h"
#include "core/app.h"
#include "health/device_health.h"
#include "health/health_texts.h"
#include "health/preferences.h"

namespace velmo::health {

inline constexpr std::chrono::milliseconds health_pass_period{5'000};
inline constexpr std::uint64_t enrollment_look_again_ms = 30'000;
inline constexpr std::uint64_t max_alerts = 200;

// The wait before the next attempt after `failures_before` failed uploads in a row:
// 30 s doubling, at most 1,800 s.
std::uint64_t retry_delay_ms(std::uint32_t failures_before);

// The posting key of an alert: device id, ":", type, ":", volume id (or nothing).
std::string alert_key(std::string_view device_id, const Alert& alert);

// What a pass reaches outside the health state; health_loop_hooks gives the App's.
struct HealthLoopHooks {
  std::function<bool()> is_agent_role;
  // Awaited off the workers: the enrolment record (none: not enrolled) or its error.
  std::function<asio::awaitable<std::expected<std::optional<core::EnrollmentState>, std::string>>()> load_enrollment;
  // The collector on the blocking lane; an error text for a failed or panicked run.
  std::function<asio::awaitable<std::expected<DeviceHealth, std::string>>()> collect;
  // Files the snapshot in "dudadu-health.json" off the workers; failures are ignored.
  std::function<asio::awaitable<void>(const DeviceHealth&)> store_snapshot;
  std::function<asio::awaitable<std::expected<Json, std::string>>(const core::EnrollmentState&, const Preferences&,
                                                                  const DeviceHealth&)>
      upload;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

HealthLoopHooks health_loop_hooks(const core::App& app);

class HealthLoop {
 public:
  HealthLoop(const core::App& app, HealthLoopHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

  // One pass at `pass_ms` (wall-clock ms since the epoch). False when the preferences
  // lock is poisoned: the loop ends for good.
  asio::awaitable<bool> run_one_pass(std::uint64_t pass_ms);

  std::uint64_t next_collection_ms() const { return next_collection_ms_; }
  std::uint64_t next_upload_ms() const { return next_upload_ms_; }
  std::uint32_t consecutive_failures() const { return consecutive_failures_; }
  std::optional<std::uint32_t> last_latency_ms() const { return last_latency_ms_; }
  bool sharing_off_reported() const { return sharing_off_reported_; }

 private:
  asio::awaitable<void> collect(std::uint64_t pass_ms, const Preferences& preferences);
  asio::awaitable<void> maybe_upload(std::uint64_t pass_ms, const Preferences& preferences);
  void accepted(std::uint64_t pass_ms, const Preferences& preferences, std::chrono::steady_clock::time_point started);
  asio::awaitable<void> publish_answer(std::uint64_t pass_ms, const core::EnrollmentState& enrollment,
                                       const Json& answer);
  void failed(std::uint64_t pass_ms, const std::string& message);

  const core::App& app_;
  HealthLoopHooks hooks_;
  std::uint64_t next_collection_ms_ = 0;
  std::uint64_t next_upload_ms_ = 0;
  std::uint64_t seen_generation_ = 0;
  bool sharing_off_reported_ = false;
  std::uint32_t consecutive_failures_ = 0;
  std::optional<std::uint32_t> last_latency_ms_;
};

// Starts the loop once on the App's runtime (the set-up hook's step): a pass every 5
// seconds until the preferences lock is poisoned.
void start_health_task(const core::App& app);

}  // namespace velmo::health
