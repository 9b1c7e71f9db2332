// Launch at login through an XDG autostart entry: "<app name>.desktop" in the user's
// autostart folder, starting the executable with the configured arguments. A folder that is
// not absolute (no home folder known) refuses every operation with a French error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/autostart.h"

namespace velmo::platform {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(AutostartSettings settings, std::filesystem::path executable, std::filesystem::path autostart_folder);

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  std::filesystem::path entry_path() const;

  // "$XDG_CONFIG_HOME/autostart" when that is an absolute path, else "$HOME/.config/autostart"
  // when HOME is one; else the empty path, with which every operation is refused.
  static std::filesystem::path default_folder();

 private:
  bool has_folder() const;

  AutostartSettings settings_;
  std::filesystem::path executable_;
  std::filesystem::path folder_;
};

// The desktop entry's text for starting `executable` with the settings' arguments.
std::string autostart_entry_text(const AutostartSettings& settings, const std::filesystem::path& executable);

// One argument of an Exec line, quoted and escaped so the session reads it back unchanged.
std::string exec_argument(std::string_view argument);

}  // namespace velmo::platform
