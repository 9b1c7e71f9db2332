/*
 * Answers disk questions from lists that a test fills. mount_records hands out each entry with its
 * index as id, and volume_properties uses that id to find the entry again, so entries must not be
 * removed or reordered between the two calls.
 */
#include "platform/fake/disk_inventory.h"

namespace velmo::platform {

VolumeProperties FakeDiskInventory::local_volume(std::string name, std::int64_t total, std::int64_t available) {
  VolumeProperties properties;
  properties.name = std::move(name);
  properties.is_local = true;
  properties.is_browsable = true;
  properties.is_ejectable = false;
  properties.is_removable = false;
  properties.is_internal = true;
  properties.total_capacity = total;
  properties.available_capacity = available;
  return properties;
}

// The reference points into the vector: a later add may move the entries and leave it dangling.
FakeDiskInventory::Entry& FakeDiskInventory::add(std::string mount_point, std::string source, std::string file_system,
                                                 std::optional<VolumeProperties> properties) {
  Entry entry;
  entry.record.mount_point = std::move(mount_point);
  entry.record.source = std::move(source);
  entry.record.file_system = std::move(file_system);
  entry.properties = std::move(properties);
  entries.push_back(std::move(entry));
  return entries.back();
}

std::vector<MountRecord> FakeDiskInventory::mount_records() const {
  std::vector<MountRecord> records;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    MountRecord record = entries[i].record;
    // Overwrites whatever id the entry holds, so setting one in a test has no effect.
    record.id = i;
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<VolumeProperties> FakeDiskInventory::volume_properties(const MountRecord& record) const {
  // Only the id is looked at: with two entries, 0 and 1 are found and 2 gives nothing.
  if (record.id >= entries.size()) return std::nullopt;
  return entries[record.id].properties;
}

std::optional<std::string> FakeDiskInventory::medium_type(const std::string& bsd_name) const {
  // Counted before the search, so unknown devices count too.
  ++medium_lookups_;
  const auto found = media.find(bsd_name);
  if (found == media.end()) return std::nullopt;
  return found->second;
}

}  // namespace velmo::platform
