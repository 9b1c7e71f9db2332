// The system's picker for display capture on X11: a GTK window, modal to the asking
// window, listing each monitor and each top-level window of other programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/rtc.h"

namespace velmo::platform {

// "Écran <n> (<width> × <height>)".
std::string monitor_label(int number, int width, int height);

// What can be shared now: the monitors, then the top-level windows of other programs
// (from _NET_CLIENT_LIST, or, with no window manager, the root's mapped children that have
// a name). Main thread, after GTK's start.
std::vector<CaptureSource> shareable_sources();

class GtkScreenPicker final : public ScreenPicker {
 public:
  void pick(const PickRequest& request, std::function<void(std::optional<CaptureSource>)> done) override;
  void cancel(const std::string& owner) override;
};

}  // namespace velmo::platform
