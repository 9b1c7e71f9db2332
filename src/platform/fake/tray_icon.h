// Status-bar icon for tests: keeps the built icon; a test chooses menu entries and clicks
// the icon through it.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/tray_icon.h"

namespace velmo::platform {

class FakeTrayIcons final : public TrayIcons {
 public:
  std::expected<void, std::string> build(TrayIconSpec spec) override;
  bool set_tooltip(std::string_view id, std::string_view tooltip) override;

  // The built icon, if any.
  std::optional<TrayIconSpec> built() const;
  std::vector<std::string> tooltips() const;
  // Plays a user choosing a menu entry or acting on the icon; false without an icon.
  bool choose(const std::string& item_id);
  bool act(const TrayIconEvent& event);

  bool fail_build = false;

 private:
  mutable std::mutex mutex_;
  std::optional<TrayIconSpec> built_;
  std::vector<std::string> tooltips_;
};

}  // namespace velmo::platform
