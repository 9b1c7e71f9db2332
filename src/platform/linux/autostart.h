// Launch at login through an XDG autostart entry: "<app name>.desktop" in the user's
// autostart folder, starting the executable with the configured arguments. A folder that is
// not absolute (no home folder known) refuses every operation with a French error.
//
// The state is asked on the main thread (the page's preferences poll): the answer is kept,
// and the folder is watched (inotify), so the entry is read again only after something
// changed it. Any thread; one lock over the entry and the kept answer.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/autostart.h"

namespace velmo::platform {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(AutostartSettings settings, std::filesystem::path executable, std::filesystem::path autostart_folder);
  ~XdgAutostart() override;
  XdgAutostart(const XdgAutostart&) = delete;
  XdgAutostart& operator=(const XdgAutostart&) = delete;

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  std::filesystem::path entry_path() const;

  // "$XDG_CONFIG_HOME/autostart" when that is an absolute path, else "$HOME/.config/autostart"
  // when HOME is one; else the empty path, with which every operation is refused.
  static std::filesystem::path default_folder();

 private:
  bool has_folder() const;
  std::expected<bool, std::string> read_entry() const;
  // Drains the watch; true when anything happened in the folder since the last drain. The
  // watch is set again when it has gone (the folder was removed or did not exist).
  bool folder_changed();
  // Keeps `state` as the answer while the folder is watched.
  void remember(std::expected<bool, std::string> state);

  AutostartSettings settings_;
  std::filesystem::path executable_;
  std::filesystem::path folder_;
  std::mutex mutex_;
  int watch_fd_ = -1;  // the inotify instance; -1 when none could be made (every ask reads)
  int watch_ = -1;     // the folder's watch; -1 while the folder is not watched
  std::optional<std::expected<bool, std::string>> known_;
};

// The desktop entry's text for starting `executable` with the settings' arguments.
std::string autostart_entry_text(const AutostartSettings& settings, const std::filesystem::path& executable);

// One argument of an Exec line, quoted and escaped so the session reads it back unchanged.
std::string exec_argument(std::string_view argument);

}  // namespace velmo::platform
