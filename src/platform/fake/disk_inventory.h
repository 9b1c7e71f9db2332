// A disk inventory for tests: a mount table with the properties of each entry and the
// medium of each device name; counts the medium look-ups.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk_inventory.h"

namespace velmo::platform {

class FakeDiskInventory final : public DiskInventory {
 public:
  // Each entry's record gets its position in `entries` as its id.
  struct Entry {
    MountRecord record;
    std::optional<VolumeProperties> properties;  // nothing: the properties cannot be read
  };

  std::vector<Entry> entries;
  std::map<std::string, std::string> media;  // device name → "Medium Type"
  std::vector<std::filesystem::path> folders = {"/Volumes"};

  // A local, browsable, internal volume named `name` with these capacities.
  static VolumeProperties local_volume(std::string name, std::int64_t total, std::int64_t available);
  Entry& add(std::string mount_point, std::string source, std::string file_system,
             std::optional<VolumeProperties> properties);

  std::vector<MountRecord> mount_records() const override;
  std::optional<VolumeProperties> volume_properties(const MountRecord& record) const override;
  std::optional<std::string> medium_type(const std::string& bsd_name) const override;
  std::vector<std::filesystem::path> volume_folders() const override { return folders; }

  int medium_lookups() const { return medium_lookups_.load(); }

 private:
  mutable std::atomic<int> medium_lookups_{0};
};

}  // namespace velmo::platform
