// Computer care's shared state: the notification centre, the preferences and the health
// status, each behind its own lock, the preferences generation counter and the speed
// test's values (its single-run flag, the result the provider did not take).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "common/json.h"
#include "core/app.h"
#include "health/device_health.h"
#include "health/preferences.h"

namespace velmo::health {

struct Notice {
  std::string id;  // lower-case hyphenated UUID v4
  std::string title;
  std::string message;
  std::optional<std::string> backend_id;     // none for a local notice
  std::optional<std::string> owner_user_id;  // none for a local notice
  bool read_synced = false;
  std::string section;  // one of the seven section names
  std::uint64_t created_at_ms = 0;
  bool read = false;
  bool operator==(const Notice&) const = default;
};

struct Center {
  std::vector<Notice> entries;                     // newest first, at most 50
  std::map<std::string, std::uint64_t> cooldowns;  // key -> last accepted posting, ms
};

struct HealthStatus {
  std::optional<std::string> simulation;
  std::optional<DeviceHealth> health;  // the last device snapshot
  std::optional<std::string> device_id;
  bool connected = false;
  std::optional<std::uint64_t> last_sent_at_ms;
  std::optional<std::uint64_t> next_retry_at_ms;
  std::optional<std::string> error;
  std::optional<std::string> notification_error;
  std::vector<Alert> alerts;  // the alerts of the last accepted health answer
};

class HealthState {
 public:
  Guarded<Center> center;
  Guarded<Preferences> preferences;
  Guarded<HealthStatus> status;
  // Bumped each time new preferences are stored; the health loop then collects at once.
  std::atomic<std::uint64_t> preferences_generation{0};
  // Set by a speed test for its whole run; the exchange that sets it is the single-run guard.
  std::atomic<bool> speedtest_running{false};
  // The save body of the latest speed-test result the provider did not accept.
  Guarded<std::optional<Json>> unsaved_speedtest;
};

inline HealthState& health_state(const core::App& app) { return app.get<HealthState>(); }

}  // namespace velmo::health
