// What remote control posts with and reads its time from: the input injector, the time
// since the last local input, the desktop session they work in and the control clock. The control clock counts whole
// milliseconds from its origin (the first reading), plus 1,000,000, in wrapping unsigned
// 32-bit arithmetic; differences of two readings are their signed 32-bit wrapping
// difference.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "core/app.h"
#include "platform/desktop_session.h"
#include "platform/input_idle.h"
#include "platform/input_injector.h"

namespace velmo::control {

class ControlDevices {
 public:
  // A missing injector refuses every post and is never trusted; a missing idle source
  // answers no input; a missing clock is the system's; a missing session is one nobody can
  // tell (no display server named, no compositor).
  ControlDevices(std::shared_ptr<platform::InputInjector> injector, std::shared_ptr<platform::InputIdle> idle,
                 std::shared_ptr<const Clock> clock, std::shared_ptr<const platform::DesktopSession> session = nullptr);

  platform::InputInjector& injector() const { return *injector_; }
  const platform::DesktopSession& desktop() const { return *session_; }
  // Whether this program's input and its windows over the shared screen reach the user's
  // desktop: not in a Wayland session, where injected input reaches only the X11
  // compatibility clients, the idle counter misses native input and no window can be
  // placed over a monitor. Any thread.
  bool desktop_reachable() const;
  // Whether a transparent window over the shared screen shows as such: a reachable desktop
  // and a compositor (without one the transparent parts are drawn black). Main thread only.
  bool overlay_possible() const;
  // The current monotonic instant.
  std::chrono::steady_clock::time_point now() const { return clock_->monotonic(); }
  std::uint32_t monotonic_ms() const;
  // When the system last registered an input event of any kind (the program's own injected
  // events included), as the control-clock span it surely lies in: the system's count of
  // the time since is read between two readings of the clock, so a slow answer widens the
  // span and never moves it. None when the system cannot tell.
  struct InputSpan {
    std::uint32_t earliest_ms = 0;
    std::uint32_t latest_ms = 0;
  };
  std::optional<InputSpan> last_local_input() const;
  // The latest the last input can have been (last_local_input's latest_ms); 0 when the
  // system cannot tell.
  std::uint32_t last_local_input_ms() const;
  // Returns once the system has taken every event posted so far, and the control-clock time
  // then: each of the program's own events was registered before it, however late a busy
  // display server read them. The injector's question about the pointer travels on the
  // connection its events went on and is answered after them, in order.
  std::uint32_t settle_posts() const;

 private:
  std::shared_ptr<platform::InputInjector> injector_;
  std::shared_ptr<platform::InputIdle> idle_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const platform::DesktopSession> session_;
  std::chrono::steady_clock::time_point origin_;
};

// The devices placed in `app` (main.cpp, tests), else a refusing injector on the system
// clock.
std::shared_ptr<const ControlDevices> control_devices(const core::App& app);

// a - b as the signed 32-bit value of their wrapping difference.
inline std::int32_t control_clock_difference(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

}  // namespace velmo::control
