/*
 * Keeps one tray icon in memory and plays the user and the status bar by calling the handlers
 * stored in its spec. build() must succeed first, as there is no icon to act on before that.
 * Handlers are copied under the mutex and called after it is released, so a handler may call
 * set_tooltip() or built() without deadlocking.
 */
#include "platform/fake/tray_icon.h"

#include "common/failure.h"

namespace velmo::platform {

std::expected<void, std::string> FakeTrayIcons::build(TrayIconSpec spec) {
  std::lock_guard hold(mutex_);
  if (fail_build) return Failure(no_status_bar_text);
  if (built_) return Failure(icon_already_built_text);
  // Copied before the move below takes the spec's contents; the history therefore starts with the
  // initial tooltip.
  tooltips_.push_back(spec.tooltip);
  built_ = std::move(spec);
  return {};
}

bool FakeTrayIcons::set_tooltip(std::string_view id, std::string_view tooltip) {
  std::lock_guard hold(mutex_);
  if (!built_ || lost_ || built_->id != id) return false;
  built_->tooltip = tooltip;
  tooltips_.emplace_back(tooltip);
  return true;
}

std::optional<TrayIconSpec> FakeTrayIcons::built() const {
  std::lock_guard hold(mutex_);
  return built_;
}

std::vector<std::string> FakeTrayIcons::tooltips() const {
  std::lock_guard hold(mutex_);
  return tooltips_;
}

bool FakeTrayIcons::choose(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard hold(mutex_);
    if (!built_) return false;
    handler = built_->on_menu_event;
  }
  if (handler) handler(item_id);
  return true;
}

bool FakeTrayIcons::act(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard hold(mutex_);
    if (!built_) return false;
    handler = built_->on_icon_event;
  }
  if (handler) handler(event);
  return true;
}

bool FakeTrayIcons::lose_status_bar(const std::string& reason) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard hold(mutex_);
    if (!built_) return false;
    handler = built_->on_unavailable;
    // built_ stays in place, so a new build() is still refused and regaining the bar restores the
    // same spec.
    lost_ = true;
  }
  if (handler) handler(reason);
  return true;
}

bool FakeTrayIcons::regain_status_bar() {
  std::function<void()> handler;
  {
    std::lock_guard hold(mutex_);
    if (!built_ || !lost_) return false;
    handler = built_->on_available;
    lost_ = false;
  }
  if (handler) handler();
  return true;
}

}  // namespace velmo::platform
