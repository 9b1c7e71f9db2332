// Status-bar icon for tests: keeps the built icon; a test chooses menu entries and clicks
// the icon through it.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/platform_texts.h"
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
  // Plays the status bar answering late that it has no host: the icon goes and its owner
  // is told. False without an icon.
  bool lose_status_bar(const std::string& reason = std::string(no_status_bar_text));
  // Plays a host coming back after a loss: the icon shows again. False without a lost icon.
  bool regain_status_bar();

  bool fail_build = false;

 private:
  mutable std::mutex mutex_;
  std::optional<TrayIconSpec> built_;
  bool lost_ = false;
  std::vector<std::string> tooltips_;
};

}  // namespace velmo::platform
