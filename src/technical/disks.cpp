/*
 * Turns the mount records of a platform::DiskInventory into the volumes shown to the user.
 * gather() filters the records by their volume properties and folds repeated records of one mount
 * point into a single WorkingEntry. list_disks() then drops entries that are out of the user's
 * sight or have no capacity, and builds the MountedVolume values in the order the records came.
 * Mount points are compared as lists of path elements, so "/Volumes/A" and "/Volumes/A/" are one
 * place. Nothing is cached: each call asks the inventory again.
 */
#include "technical/disks.h"

#include <algorithm>
#include <string_view>

#include "core/app.h"
#include "common/text.h"

namespace velmo::technical {
namespace {

// Path elements as a path comparison sees them: repeated and trailing separators and "."
// elements carry no meaning.
std::vector<std::string> path_elements(const std::filesystem::path& path) {
  std::vector<std::string> elements;
  for (const std::filesystem::path& element : path) {
    const std::string text = element.string();
    // Iterating "/Volumes/A/" ends with an empty element, which is dropped here. A "." is kept
    // only in first place, so "./a" and "a" stay different while "/./a" equals "/a".
    if (text.empty() || (text == "." && !elements.empty())) continue;
    elements.push_back(text);
  }
  return elements;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_elements(a) == path_elements(b);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const std::vector<std::string> whole = path_elements(path);
  const std::vector<std::string> start = path_elements(prefix);
  // The size test must come first, because this form of std::equal reads start.size() elements of
  // `whole` without checking its end. Whole elements are compared: "/Volumes/Data" starts with
  // "/Volumes", "/VolumesOld" does not.
  return whole.size() >= start.size() && std::equal(start.begin(), start.end(), whole.begin());
}

// The last element when it is an ordinary name (not the root, not "..").
std::optional<std::string> ordinary_file_name(const std::filesystem::path& path) {
  const std::vector<std::string> elements = path_elements(path);
  if (elements.empty()) return std::nullopt;
  const std::string& last = elements.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::uint64_t capacity(std::optional<std::int64_t> value) {
  // The sign is tested before the cast, since -1 would turn into the largest 64-bit number.
  // Missing, zero and negative figures all become 0.
  return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// One mount point while the lister gathers; lives for one call.
struct WorkingEntry {
  std::string name;
  std::string file_system;
  std::filesystem::path mount_point;
  // Device name without "/dev/"; when it is empty the medium is never looked up and `kind` stays
  // Unknown.
  std::optional<std::string> bsd_name;
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  bool removable = false;
  DiskKind kind = DiskKind::Unknown;
};

void disk_medium_type(const platform::DiskInventory& inventory, WorkingEntry& entry) {
  // A known kind is never replaced, but an Unknown one is asked for again when another record of
  // the same mount point arrives.
  if (entry.kind != DiskKind::Unknown || !entry.bsd_name) return;
  const std::optional<std::string> medium = inventory.medium_type(*entry.bsd_name);
  if (medium) entry.kind = disk_kind_of_medium(*medium);
}

std::optional<std::string> bsd_name_of(std::string_view source) {
  constexpr std::string_view prefix = "/dev/";
  // A bare "/dev/" is refused too, so a device name that is present is never empty; "/dev/disk3s1"
  // gives "disk3s1".
  if (!source.starts_with(prefix) || source.size() == prefix.size()) return std::nullopt;
  return std::string(source.substr(prefix.size()));
}

std::vector<WorkingEntry> gather(const platform::DiskInventory& inventory) {
  std::vector<WorkingEntry> entries;
  for (const platform::MountRecord& record : inventory.mount_records()) {
    const std::optional<platform::VolumeProperties> properties = inventory.volume_properties(record);
    if (!properties) continue;
    // The two tests treat an unset flag differently: a volume must be known to be browsable, but
    // it is dropped as remote only when it is known not to be local.
    if (properties->is_browsable != true || properties->is_local == false) continue;

    std::optional<std::uint64_t> available;
    // The figure for important usage wins unless it is missing or 0, when the plain available
    // capacity is used. A negative figure does not fall back; capacity() makes it 0.
    if (properties->available_for_important_usage && *properties->available_for_important_usage != 0) {
      available = capacity(properties->available_for_important_usage);
    } else if (properties->available_capacity) {
      available = capacity(properties->available_capacity);
    }

    const std::filesystem::path mount_point(record.mount_point);
    const auto existing = std::find_if(entries.begin(), entries.end(),
                                       [&](const WorkingEntry& e) { return same_path(e.mount_point, mount_point); });
    // A later record of the same mount point updates only the figures it carries. Name, file
    // system, device name, removable flag and place in the list stay those of the first record.
    if (existing != entries.end()) {
      if (properties->total_capacity) existing->total = capacity(properties->total_capacity);
      if (available) existing->available = *available;
      disk_medium_type(inventory, *existing);
      continue;
    }
    // Checked after the merge on purpose: a record without a name can still update an existing
    // entry, but cannot start one.
    if (!properties->name) continue;

    WorkingEntry entry;
    entry.name = *properties->name;
    entry.file_system = record.file_system;
    entry.mount_point = mount_point;
    entry.bsd_name = bsd_name_of(record.source);
    entry.total = capacity(properties->total_capacity);
    entry.available = available.value_or(0);
    // Leans towards removable: a volume whose internal flag is unset counts as removable.
    entry.removable =
        properties->is_ejectable == true || properties->is_removable == true || properties->is_internal != true;
    // Needs entry.bsd_name, so it has to run after that field is filled.
    disk_medium_type(inventory, entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The start-up volume, or one mounted in a folder of the user's volumes ("/Volumes/…" on a
// Mac) that is not a Time Machine snapshot.
bool is_user_visible(const std::filesystem::path& mount_point, const std::vector<std::filesystem::path>& folders) {
  // The start-up volume is accepted whatever folders the inventory gives.
  if (same_path(mount_point, "/")) return true;
  const bool in_volume_folder = std::any_of(folders.begin(), folders.end(), [&](const std::filesystem::path& folder) {
    return path_starts_with(mount_point, folder);
  });
  return in_volume_folder && mount_point.string().find("com.apple.TimeMachine") == std::string::npos;
}

std::string display_name(const WorkingEntry& entry) {
  const std::string name = utf8_lossy(entry.name);
  std::string shown(trim_unicode_space(name));
  // A blank name falls back to the mount folder: "/Volumes/Data" shows "Data", while "/" has no
  // ordinary last element and shows "Disque".
  if (shown.empty()) shown = utf8_lossy(ordinary_file_name(entry.mount_point).value_or("Disque"));
  // Cut last, so that the limit also holds for a name taken from the mount folder.
  return first_characters(shown, 60);
}

}  // namespace

std::optional<std::string_view> disk_kind_text(DiskKind kind) {
  switch (kind) {
    case DiskKind::HDD:
      return "HDD";
    case DiskKind::SSD:
      return "SSD";
    case DiskKind::Unknown:
      break;
  }
  return std::nullopt;
}

DiskKind disk_kind_of_medium(std::string_view medium_type) {
  // The match is exact, including case: "solid state" gives Unknown.
  if (medium_type == "Rotational") return DiskKind::HDD;
  if (medium_type == "Solid State") return DiskKind::SSD;
  return DiskKind::Unknown;
}

std::vector<MountedVolume> list_disks() { return list_disks(platform::disk_inventory()); }

std::vector<MountedVolume> list_disks(const platform::DiskInventory& inventory) {
  std::vector<MountedVolume> volumes;
  const std::vector<std::filesystem::path> folders = inventory.volume_folders();
  for (const WorkingEntry& entry : gather(inventory)) {
    if (!is_user_visible(entry.mount_point, folders)) continue;
    // Tested here and not in gather(), because a later record of the same mount point may still
    // supply the total. A missing or negative total has become 0 by now.
    if (entry.total == 0) continue;
    const bool listed = std::any_of(volumes.begin(), volumes.end(), [&](const MountedVolume& v) {
      return same_path(v.mount_point, entry.mount_point);
    });
    if (listed) continue;
    // The two sizes can come from different records, so the available one is capped here: 120
    // available of 100 total is listed as 100.
    volumes.push_back(MountedVolume{
        .name = display_name(entry),
        .mount_point = entry.mount_point,
        .file_system = first_characters(utf8_lossy(entry.file_system), 16),
        .total_bytes = entry.total,
        .available_bytes = std::min(entry.available, entry.total),
        .removable = entry.removable,
        .kind = entry.kind,
    });
  }
  return volumes;
}

const MountedVolume* startup_volume(const std::vector<MountedVolume>& volumes) {
  // The pointer refers into the caller's vector and is valid only while that vector lives and is
  // not changed.
  const auto found = std::find_if(volumes.begin(), volumes.end(),
                                  [](const MountedVolume& v) { return same_path(v.mount_point, "/"); });
  return found == volumes.end() ? nullptr : &*found;
}

const platform::DiskInventory& disk_inventory_of(const core::App& app) {
  // Answers a reference, not a copy, so a placed inventory has to live as long as the caller uses
  // the result.
  const platform::DiskInventory* placed = app.find<platform::DiskInventory>();
  return placed != nullptr ? *placed : platform::disk_inventory();
}

}  // namespace velmo::technical
