// The disk inventory of Linux: /proc/self/mountinfo for the mount table, statvfs for the
// capacities, /dev/disk/by-label for volume names and /sys/block for the drive's medium,
// removable flag and bus.
#pragma once

#include <filesystem>

#include "platform/disk_inventory.h"

namespace velmo::platform {

class LinuxDiskInventory final : public DiskInventory {
 public:
  // `root` prefixes the /proc, /sys and /dev files read ("/" on a real system; a test
  // folder in tests). statvfs always asks the real mount point.
  explicit LinuxDiskInventory(std::filesystem::path root = "/") : root_(std::move(root)) {}

  std::vector<MountRecord> mount_records() const override;
  std::optional<VolumeProperties> volume_properties(const MountRecord& record) const override;
  std::optional<std::string> medium_type(const std::string& bsd_name) const override;

 private:
  std::filesystem::path file(std::string_view absolute) const;
  std::optional<std::string> kernel_device_name(const std::string& bsd_name) const;
  std::optional<std::string> whole_disk(const std::string& name, int depth) const;
  std::filesystem::path root_;
};

// One /proc/self/mountinfo text → its records in order (malformed lines skipped).
std::vector<MountRecord> parse_mountinfo(std::string_view text);

}  // namespace velmo::platform
