// The status-bar icon through Ayatana AppIndicator (a StatusNotifierItem on the session
// bus). Without a status-bar host on the bus there is nowhere to show it, and the icon
// says so instead of falling back to a legacy tray.
//
// Whether a host is there is asked of the bus's StatusNotifierWatcher without waiting:
// the question goes out when the object is made and its answer comes on the main loop.
// An answer already in when build() runs decides at once; one still out lets build() make
// the icon, and a later "no host" (or no reply from the watcher within kHostProbeLimit)
// takes it away through TrayIconSpec::on_unavailable. The watcher is then followed for
// the whole run: its name going (the panel ended) or its hosts leaving takes the icon
// away; a watcher with a host coming back shows it again (TrayIconSpec::on_available).
//
// The indicator protocol has no left-click event of its own: hosts open the menu on a
// click, and the middle click activates the "open" entry when the menu has one.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/panic.h"
#include "platform/main_thread.h"
#include "platform/tray_icon.h"

namespace velmo::platform {

inline constexpr std::chrono::milliseconds kHostProbeLimit{2000};

class AppIndicatorTrayIcons final : public TrayIcons {
 public:
  // On the main thread of `main` (which outlives the icons). `image_folder`: an
  // owner-only folder where the icon's image is written for the host; a file, a link or
  // another user's folder in its place is set aside and a fresh folder made.
  AppIndicatorTrayIcons(MainThread& main, std::filesystem::path image_folder);
  // The program's own cache folder `name` ($XDG_CACHE_HOME, or ~/.cache): the image is
  // made again at each start, and the folder is the user's whoever owns the runtime folder.
  static std::filesystem::path default_image_folder(std::string_view name);
  ~AppIndicatorTrayIcons() override;

  std::expected<void, std::string> build(TrayIconSpec spec) override;
  bool set_tooltip(std::string_view id, std::string_view tooltip) override;

  struct Shared;

 private:
  MainThread& main_;
  std::filesystem::path image_folder_;
  std::shared_ptr<Shared> shared_;  // also held by the bus's callbacks
};

}  // namespace velmo::platform
