// The remote-control record: which monitor is shared with which session, whether the
// user granted control, the input guards' counters and the buttons the technician holds.
// One lock over the whole record.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "control/control_devices.h"
#include "core/app.h"
#include "core/periodic_loop.h"

namespace velmo::control {

struct SharedMonitor {
  double scale_factor = 1;
  std::int32_t x = 0;  // physical pixels of the desktop
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SharedMonitor&) const = default;
};

struct RemoteControl {
  std::optional<SharedMonitor> shared_monitor;  // only while a whole screen is shared
  std::optional<std::string> session_id;        // the ACTIVE session the share is bound to
  std::optional<std::string> monitor_id;        // present exactly when shared_monitor is
  std::optional<std::chrono::steady_clock::time_point> paused_until;
  std::optional<std::chrono::steady_clock::time_point> rate_window_start;
  // Control clock: every event the program posted was registered by the system before it.
  std::uint32_t last_injected_ms = 0;
  // Control clock: the latest the input last put down to the user (or seen when control was
  // granted) can have been.
  std::uint32_t last_local_input_ms = 0;
  std::uint32_t rate_count = 0;
  bool control = false;  // granted by the user and not released
  bool pressed_left = false;
  bool pressed_middle = false;
  bool pressed_right = false;
  // The injector and clock of the share's binding, set with shared_monitor: releasing held
  // buttons needs them where no App is at hand (the watchdog).
  std::shared_ptr<const ControlDevices> devices;
};

// The longest a window call of remote control or guidance waits for the main loop.
inline constexpr std::chrono::milliseconds window_call_limit{5000};

class ControlState : public Guarded<RemoteControl> {
 public:
  // The banner's loop, woken when a share binds.
  core::PeriodicLoop banner_loop;
};

inline ControlState& control_state(const core::App& app) { return app.get<ControlState>(); }

}  // namespace velmo::control
