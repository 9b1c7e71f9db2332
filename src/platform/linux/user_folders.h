// The user's folders on a Linux desktop: the home folder from HOME (else the account's
// home directory), the standard folders from the desktop's "user-dirs.dirs" (its
// XDG_*_DIR lines), and the cloud folders of the Linux clients and of the desktop's online
// accounts (GVfs mounts under $XDG_RUNTIME_DIR).
#pragma once

#include <optional>
#include <string_view>

#include "platform/user_folders.h"

namespace velmo::platform {

class LinuxUserFolders final : public UserFolders {
 public:
  std::optional<std::filesystem::path> home() const override;
  std::optional<std::filesystem::path> named_folder(StandardFolder folder) const override;
  std::vector<CloudRoot> cloud_roots() const override;
};

// The desktop's name of `folder` in "user-dirs.dirs" ("XDG_MUSIC_DIR", ...).
std::string_view user_dirs_variable(StandardFolder folder);
// What the text of a "user-dirs.dirs" says of `variable`, with "$HOME" replaced by `home`:
// none when it does not name it (the last line naming it counts).
std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view variable,
                                                     const std::filesystem::path& home);
// The desktop's "user-dirs.dirs": under $XDG_CONFIG_HOME when that is absolute, else
// under home/.config.
std::filesystem::path user_dirs_file(const std::filesystem::path& home);
// The cloud folders found under `home` and `runtime_folder`, in order: OneDrive's client
// in home/OneDrive, Insync's Google Drive in home/Insync, then the drives GVfs mounts under
// runtime_folder/gvfs (the first 16 in byte order).
std::vector<CloudRoot> cloud_roots_in(const std::filesystem::path& home,
                                      const std::optional<std::filesystem::path>& runtime_folder);

}  // namespace velmo::platform
