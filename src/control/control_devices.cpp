#include "control/control_devices.h"

#include <cmath>
#include <optional>

namespace velmo::control {
namespace {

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

ControlDevices::ControlDevices(std::shared_ptr<platform::InputInjector> injector,
                               std::shared_ptr<platform::InputIdle> idle, std::shared_ptr<const Clock> clock,
                               std::shared_ptr<const platform::DesktopSession> session)
    : injector_(injector ? std::move(injector) : std::make_shared<NoInjector>()),
      idle_(std::move(idle)),
      clock_(clock ? std::move(clock) : std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {})),
      session_(session ? std::move(session) : std::make_shared<const UnknownDesktop>()),
      origin_(clock_->monotonic()) {}

bool ControlDevices::desktop_reachable() const {
  return session_->display_server() != platform::DisplayServer::Wayland;
}

bool ControlDevices::overlay_possible() const { return desktop_reachable() && session_->composited(); }

std::uint32_t ControlDevices::monotonic_ms() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - origin_).count();
  if (elapsed < 0) return clock_offset_ms;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed)) + clock_offset_ms;
}

std::uint32_t ControlDevices::last_local_input_ms() const {
  if (!idle_) return 0;
  const std::optional<double> seconds = idle_->seconds_since_input();
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - origin_).count();
  const std::uint32_t elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed));
  const double ago = std::min(*seconds * 1000.0, 2'147'483'647.5);
  return elapsed_ms - static_cast<std::uint32_t>(ago) + clock_offset_ms;
}

std::shared_ptr<const ControlDevices> control_devices(const core::App& app) {
  if (auto placed = app.find_shared<const ControlDevices>()) return placed;
  static const auto fallback = std::make_shared<const ControlDevices>(nullptr, nullptr, nullptr);
  return fallback;
}

}  // namespace velmo::control
