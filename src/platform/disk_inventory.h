// What the system says about mounted file systems: the kernel's mount table in its order,
// the volume properties of one mount point and the medium of the drive behind a device.
// The volume list itself (filters, names, de-duplication) is built from these by
// technical::list_disks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::platform {

struct MountRecord {
  std::uint64_t id = 0;     // tells two mounts of the same point apart (the kernel's mount id)
  std::string mount_point;  // as the kernel reports it, escapes decoded
  std::string source;       // the mount source ("/dev/disk1s1", "map auto_home", ...)
  std::string file_system;  // the kernel's type name ("apfs", "ext4", ...)
  bool operator==(const MountRecord&) const = default;
};

// The nine volume properties; each one absent when the system does not give it. A flag
// that is present but not the boolean true reads as false.
struct VolumeProperties {
  std::optional<std::string> name;  // the volume's name as the user sees it (UTF-8)
  std::optional<bool> is_local;
  std::optional<bool> is_browsable;
  std::optional<bool> is_ejectable;
  std::optional<bool> is_removable;
  std::optional<bool> is_internal;
  std::optional<std::int64_t> total_capacity;
  std::optional<std::int64_t> available_for_important_usage;
  std::optional<std::int64_t> available_capacity;
};

class DiskInventory {
 public:
  virtual ~DiskInventory() = default;

  // Every mounted file system, in the kernel's order, read without waiting on remote
  // file systems; empty when the table cannot be read.
  virtual std::vector<MountRecord> mount_records() const = 0;
  // The properties of the volume of `record` (one of mount_records()); nothing when they
  // cannot be read. Never blocks on a network file system.
  virtual std::optional<VolumeProperties> volume_properties(const MountRecord& record) const = 0;
  // The "Medium Type" of the drive holding the device `bsd_name` (the mount source
  // without "/dev/"): "Rotational", "Solid State" or another text; nothing when unknown.
  virtual std::optional<std::string> medium_type(const std::string& bsd_name) const = 0;
  // The folders the system mounts the user's own volumes in ("/Volumes" on a Mac); besides
  // the start-up volume, only volumes mounted in one of them are listed.
  virtual std::vector<std::filesystem::path> volume_folders() const = 0;
};

// The inventory of this build's platform (stateless, lives for the whole process).
const DiskInventory& disk_inventory();

}  // namespace velmo::platform
