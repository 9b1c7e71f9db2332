// The volumes the user sees: the start-up volume and those mounted in the system's folders
// for them ("/Volumes/" on a Mac; /media/<user>/, /run/media/<user>/ and /mnt/ on Linux),
// without system-private, network or Time Machine volumes, with their capacity and the
// medium of their drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_inventory.h"

namespace velmo::core {
class App;
}

namespace velmo::technical {

enum class DiskKind { HDD, SSD, Unknown };

// "HDD" or "SSD"; nothing for Unknown.
std::optional<std::string_view> disk_kind_text(DiskKind kind);

// The kind a drive's "Medium Type" text gives: "Rotational" HDD, "Solid State" SSD,
// anything else Unknown.
DiskKind disk_kind_of_medium(std::string_view medium_type);

struct MountedVolume {
  std::string name;                   // at most 60 characters, never empty
  std::filesystem::path mount_point;  // as the kernel reports it
  std::string file_system;            // the kernel's type name, at most 16 characters
  std::uint64_t total_bytes = 0;      // never 0 in a list
  std::uint64_t available_bytes = 0;  // never above total_bytes
  bool removable = false;             // ejectable, removable, or not known to be internal
  DiskKind kind = DiskKind::Unknown;
  bool operator==(const MountedVolume&) const = default;
};

// The listed volumes in the kernel's mount order; empty when nothing qualifies or the
// system cannot be asked. Never fails otherwise. Blocking; no shared state.
std::vector<MountedVolume> list_disks();
std::vector<MountedVolume> list_disks(const platform::DiskInventory& inventory);

// The first volume mounted at "/" (compared as paths), if any.
const MountedVolume* startup_volume(const std::vector<MountedVolume>& volumes);

// The inventory placed in the application handle, or this build's platform one.
const platform::DiskInventory& disk_inventory_of(const core::App& app);

}  // namespace velmo::technical
