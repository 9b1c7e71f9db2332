#include "control/control_devices.h"

#include <cmath>
#include <optional>

namespace velmo::control {
namespace {

// Readings start here, so an input up to about 1,000 seconds before the origin still lands above 0
// without wrapping.
constexpr std::uint32_t clock_offset_ms = 1'000'000;

// Posts nothing: the program runs without a way to inject input.
class NoInjector final : public platform::InputInjector {
 public:
  bool trusted() override { return false; }
  std::optional<platform::DisplayPoint> pointer_location() override { return std::nullopt; }
  bool post_mouse(platform::MouseEventType, platform::MouseButton, platform::DisplayPoint) override { return false; }
  bool post_scroll(std::int32_t) override { return false; }
  bool post_key(std::uint16_t, bool, std::uint64_t) override { return false; }
  bool post_unicode(const std::u16string&, bool) override { return false; }
};

// The session of a program that was given none: nothing named, nothing composited.
class UnknownDesktop final : public platform::DesktopSession {
 public:
  platform::DisplayServer display_server() const override { return platform::DisplayServer::Unknown; }
  bool composited() const override { return false; }
};

}  // namespace

// The system clock is wrapped with a deleter that does nothing, because the singleton is not owned
// here. origin_ is read through clock_, so clock_ must stay declared before it.
ControlDevices::ControlDevices(std::shared_ptr<platform::InputInjector> injector,
                               std::shared_ptr<platform::InputIdle> idle, std::shared_ptr<const Clock> clock,
                               std::shared_ptr<const platform::DesktopSession> session)
    : injector_(injector ? std::move(injector) : std::make_shared<NoInjector>()),
      idle_(std::move(idle)),
      clock_(clock ? std::move(clock) : std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {})),
      session_(session ? std::move(session) : std::make_shared<const UnknownDesktop>()),
      origin_(clock_->monotonic()) {}

// Only a session named Wayland is ruled out; an unknown display server counts as reachable, though
// overlay_possible still refuses it when nothing is composited.
bool ControlDevices::desktop_reachable() const {
  return session_->display_server() != platform::DisplayServer::Wayland;
}

bool ControlDevices::overlay_possible() const { return desktop_reachable() && session_->composited(); }

std::uint32_t ControlDevices::monotonic_ms() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - origin_).count();
  if (elapsed < 0) return clock_offset_ms;
  // Cutting to 32 bits wraps about every 49.7 days, so two readings are to be compared with
  // control_clock_difference, not with <.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed)) + clock_offset_ms;
}

std::optional<ControlDevices::InputSpan> ControlDevices::last_local_input() const {
  if (!idle_) return std::nullopt;
  const std::uint32_t before = monotonic_ms();
  const std::optional<double> seconds = idle_->seconds_since_input();
  const std::uint32_t after = monotonic_ms();
  // Negative and non-finite answers are refused here, which together with the cap below keeps the
  // cast to 32 bits defined.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  // The system counted `ago` at some instant between the two clock readings; its whole
  // milliseconds and ours each drop up to one.
  const auto ago = static_cast<std::uint32_t>(std::min(*seconds * 1000.0, 2'147'483'647.0));
  // Example: readings 1,005,000 and 1,005,004 around an answer of 2.0 seconds give 1,002,999 to
  // 1,003,005.
  return InputSpan{before - ago - 1, after - ago + 1};
}

std::uint32_t ControlDevices::last_local_input_ms() const {
  const auto span = last_local_input();
  return span ? span->latest_ms : 0;
}

std::uint32_t ControlDevices::settle_posts() const {
  (void)injector_->pointer_location();
  // Read after the pointer's answer; taken earlier, the time could precede the registration of the
  // last posts.
  return monotonic_ms();
}

std::shared_ptr<const ControlDevices> control_devices(const core::App& app) {
  if (auto placed = app.find_shared<const ControlDevices>()) return placed;
  // One shared fallback for the whole program, so its origin stays fixed and readings from
  // separate calls are comparable.
  static const auto fallback = std::make_shared<const ControlDevices>(nullptr, nullptr, nullptr);
  return fallback;
}

}  // namespace velmo::control
