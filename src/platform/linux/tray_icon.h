// The status-bar icon through Ayatana AppIndicator (a StatusNotifierItem on the session
// bus). Without a status-bar host on the bus there is nowhere to show it, and the build
// says so instead of falling back to a legacy tray.
//
// The indicator protocol has no left-click event of its own: hosts open the menu on a
// click, and the middle click activates the "open" entry when the menu has one.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "platform/tray_icon.h"

typedef struct _AppIndicator AppIndicator;

namespace velmo::platform {

class AppIndicatorTrayIcons final : public TrayIcons {
 public:
  // `image_folder`: an owner-only folder where the icon's image is written for the host.
  explicit AppIndicatorTrayIcons(std::filesystem::path image_folder);

  std::expected<void, std::string> build(TrayIconSpec spec) override;
  bool set_tooltip(std::string_view id, std::string_view tooltip) override;

 private:
  struct Built;
  std::filesystem::path image_folder_;
  std::mutex mutex_;
  Built* built_ = nullptr;  // lives as long as the process, like the icon
};

// True when the session bus has a StatusNotifierWatcher that reports a registered host.
bool status_bar_host_present();

}  // namespace velmo::platform
