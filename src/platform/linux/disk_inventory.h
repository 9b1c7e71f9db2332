// The disk inventory of Linux: /proc/self/mountinfo for the mount table, statvfs for the
// capacities, /dev/disk/by-label for volume names and /sys/block for the drive's medium,
// removable flag and bus. The user's volumes are those the desktop mounts in
// /media/<user> and /run/media/<user>, and those mounted in /mnt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/disk_inventory.h"

namespace velmo::platform {

class LinuxDiskInventory final : public DiskInventory {
 public:
  // `root` prefixes the /proc, /sys and /dev files read and the mount points asked for
  // their capacity ("/" on a real system; a test folder in tests). `user`: the login name
  // whose desktop mounts count as the user's; without one only /mnt does.
  explicit LinuxDiskInventory(std::filesystem::path root = "/", std::optional<std::string> user = current_user_name())
      : root_(std::move(root)), user_(std::move(user)) {}

  // The login name of the effective user, from the user database; nothing when unknown.
  static std::optional<std::string> current_user_name();

  std::vector<MountRecord> mount_records() const override;
  std::optional<VolumeProperties> volume_properties(const MountRecord& record) const override;
  std::optional<std::string> medium_type(const std::string& bsd_name) const override;
  std::vector<std::filesystem::path> volume_folders() const override;

 private:
  std::filesystem::path file(std::string_view absolute) const;
  std::optional<std::string> kernel_device_name(const std::string& bsd_name) const;
  std::optional<std::string> whole_disk(const std::string& name, int depth) const;
  std::filesystem::path root_;
  std::optional<std::string> user_;
};

// One /proc/self/mountinfo text → its records in order (malformed lines skipped).
std::vector<MountRecord> parse_mountinfo(std::string_view text);

}  // namespace velmo::platform
