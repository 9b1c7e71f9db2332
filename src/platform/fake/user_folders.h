// The user's folders for tests: a home folder, the standard folders the desktop names and
// the cloud roots, each set by the test; nothing by default.
#pragma once

#include <map>
#include <mutex>

#include "platform/user_folders.h"

namespace velmo::platform {

class FakeUserFolders final : public UserFolders {
 public:
  void set_home(std::optional<std::filesystem::path> folder);
  // nullopt: the desktop names no folder for `folder`.
  void name_folder(StandardFolder folder, std::optional<std::filesystem::path> path);
  void set_cloud_roots(std::vector<CloudRoot> roots);

  std::optional<std::filesystem::path> home() const override;
  std::optional<std::filesystem::path> named_folder(StandardFolder folder) const override;
  std::vector<CloudRoot> cloud_roots() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> home_;
  std::map<StandardFolder, std::filesystem::path> named_;
  std::vector<CloudRoot> cloud_roots_;
};

}  // namespace velmo::platform
