// Where the user's own files live, as the system and the desktop say: the home folder, the
// standard folders the desktop names (documents, pictures, ...) and the folders this
// system's cloud-storage clients sync into or mount. Every answer is read afresh on each
// call; each call may touch the disk (a small file, a folder listing), so async code runs
// it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::platform {

// The standard folders a desktop names for its user.
enum class StandardFolder { Documents, Desktop, Pictures, Videos, Music, Downloads };

// A folder a cloud-storage service keeps the user's files in.
struct CloudRoot {
  enum class Access {
    Synced,    // a full copy on this computer, kept up to date by the service's client
    OnDemand,  // the desktop fetches each file when it is opened
  };
  std::string provider;  // the service's name as users know it ("OneDrive", "Google Drive")
  std::filesystem::path folder;
  Access access = Access::Synced;
  bool operator==(const CloudRoot&) const = default;
};

class UserFolders {
 public:
  virtual ~UserFolders() = default;

  // The user's home folder; nothing when the system names none.
  virtual std::optional<std::filesystem::path> home() const = 0;
  // The folder the desktop names for `folder`: nothing when it names none; the home folder
  // itself when the desktop turned that folder off.
  virtual std::optional<std::filesystem::path> named_folder(StandardFolder folder) const = 0;
  // The folders of this system's own cloud clients and desktop accounts, in order.
  virtual std::vector<CloudRoot> cloud_roots() const = 0;
};

// The folders of this build's platform (stateless, lives for the whole process).
const UserFolders& user_folders();

}  // namespace velmo::platform
