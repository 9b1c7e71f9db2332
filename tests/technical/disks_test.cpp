// The volume list's filters, names and classification on a fake mount table.
#include "technical/disks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/disk_inventory.h"

namespace velmo::technical {
namespace {

using platform::FakeDiskInventory;
using platform::VolumeProperties;

// Decimal gigabytes, in 64 bits: 500 * gb is 500,000,000,000, which a 32-bit int could not hold.
constexpr std::int64_t gb = 1'000'000'000;

VolumeProperties volume(std::string name, std::int64_t total = 500 * gb, std::int64_t available = 200 * gb) {
  return FakeDiskInventory::local_volume(std::move(name), total, available);
}

// Keeps the order of the list, so comparing the result checks the order of the volumes as well as
// the choice.
std::vector<std::string> mount_points(const std::vector<MountedVolume>& volumes) {
  std::vector<std::string> points;
  for (const MountedVolume& v : volumes) points.push_back(v.mount_point.string());
  return points;
}

// Nine mounts go in and three come out, in the order they were added. The volumes all have a name
// and a size, so apart from "/" it is the path that decides. "/Volumesx/Other" shows that the
// match is on the whole folder name, not on the letters "/Volumes".
TEST(ListDisks, KeepsTheStartupVolumeAndVolumesUnderVolumes) {
  FakeDiskInventory inventory;
  inventory.add("/", "/dev/disk1s1", "apfs", volume("Macintosh HD"));
  inventory.add("/System/Volumes/Data", "/dev/disk1s2", "apfs", volume("Data"));
  inventory.add("/System/Volumes/VM", "/dev/disk1s4", "apfs", volume("VM"));
  inventory.add("/dev", "devfs", "devfs", volume("devfs"));
  inventory.add("/Volumes/USB", "/dev/disk4s1", "msdos", volume("USB"));
  inventory.add("/Volumes/com.apple.TimeMachine.localsnapshots/Backups.backupdb/Mac/2024-01-01-000000/Data",
                "com.apple.TimeMachine.2024-01-01-000000.local@/dev/disk1s2", "apfs", volume("Data"));
  // The snapshot mark sits in the second folder below /Volumes and the source is an ordinary
  // device, so looking at the first folder or at the source alone would let it through.
  inventory.add("/Volumes/Backup/com.apple.TimeMachine.snapshot", "/dev/disk5s1", "apfs", volume("Snap"));
  inventory.add("/Volumesx/Other", "/dev/disk6s1", "apfs", volume("Other"));
  inventory.add("/Volumes/Photos", "/dev/disk7s1", "hfs", volume("Photos"));
  EXPECT_EQ(mount_points(list_disks(inventory)), (std::vector<std::string>{"/", "/Volumes/USB", "/Volumes/Photos"}));
}

// The two absent flags are read in opposite ways: a volume that does not say it is browsable is
// left out, one that does not say it is local is kept.
TEST(ListDisks, LeavesOutWhatIsNotBrowsableLocalNamedOrSized) {
  struct Case {
    const char* what;
    std::optional<VolumeProperties> properties;
    bool listed;
  };
  // Each row starts from a volume that would be listed and changes one property, so a failing row
  // points at one rule.
  auto with = [](auto change) {
    VolumeProperties properties = volume("Disk");
    change(properties);
    return properties;
  };
  const std::vector<Case> cases = {
      {"plain local volume", volume("Disk"), true},
      {"unreadable properties", std::nullopt, false},
      {"not browsable", with([](VolumeProperties& p) { p.is_browsable = false; }), false},
      {"browsable absent", with([](VolumeProperties& p) { p.is_browsable.reset(); }), false},
      {"network share", with([](VolumeProperties& p) { p.is_local = false; }), false},
      {"local flag absent", with([](VolumeProperties& p) { p.is_local.reset(); }), true},
      {"no name", with([](VolumeProperties& p) { p.name.reset(); }), false},
      {"no total", with([](VolumeProperties& p) { p.total_capacity.reset(); }), false},
      {"total 0", with([](VolumeProperties& p) { p.total_capacity = 0; }), false},
      {"negative total", with([](VolumeProperties& p) { p.total_capacity = -5; }), false},
  };
  for (const Case& c : cases) {
    FakeDiskInventory inventory;
    // The mount point is under /Volumes, so the path filter passes and only the properties decide.
    inventory.add("/Volumes/Disk", "/dev/disk4s1", "apfs", c.properties);
    EXPECT_EQ(list_disks(inventory).size(), c.listed ? 1u : 0u) << c.what;
  }
}

// The shown name is worked out in steps: trim the volume's name; if nothing is left, take the last
// folder of the mount point; if that gives no usable name either ("/" or ".."), use "Disque". The
// result is cut to 60 characters.
TEST(ListDisks, NamesVolumesAsTheUserSeesThem) {
  struct Case {
    std::string name;
    std::string mount_point;
    std::string shown;
  };
  // "é" takes two bytes in UTF-8, so this is 80 characters in 160 bytes. The expected name is the
  // first 120 bytes, 60 whole characters; a cut at 60 bytes would leave only 30.
  const std::string eighty = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "é";
    return s;
  }();
  const std::vector<Case> cases = {
      {"  Macintosh HD ", "/", "Macintosh HD"},
      {"   ", "/Volumes/USB", "USB"},
      {"", "/", "Disque"},
      {"\t", "/Volumes/..", "Disque"},
      {"Disque dur externe — Ünïcödé 写真", "/Volumes/Ext", "Disque dur externe — Ünïcödé 写真"},
      {eighty, "/Volumes/Long", eighty.substr(0, 60 * 2)},
      {std::string(80, 'x'), "/Volumes/Long", std::string(60, 'x')},
      {" ", "/Volumes/Archives 2024/", "Archives 2024"},
  };
  for (const Case& c : cases) {
    FakeDiskInventory inventory;
    inventory.add(c.mount_point, "/dev/disk2s1", "apfs", volume(c.name));
    const std::vector<MountedVolume> volumes = list_disks(inventory);
    ASSERT_EQ(volumes.size(), 1u) << c.name;
    EXPECT_EQ(volumes[0].name, c.shown);
  }
}

// The figure for important usage comes first unless it is absent or 0, then the plain capacity,
// then 0, and the total is the ceiling. With 900 GB for important usage on a 500 GB volume, the
// answer is 500 GB.
TEST(ListDisks, ChoosesTheAvailableCapacity) {
  struct Case {
    std::optional<std::int64_t> important;
    std::optional<std::int64_t> plain;
    std::int64_t total;
    std::uint64_t available;
  };
  const std::vector<Case> cases = {
      {300 * gb, 200 * gb, 500 * gb, 300 * gb},  // important usage preferred (purgeable space counts)
      {0, 5 * gb, 500 * gb, 5 * gb},             // important usage 0: the plain capacity
      {std::nullopt, 5 * gb, 500 * gb, 5 * gb},
      {std::nullopt, std::nullopt, 500 * gb, 0},
      {900 * gb, std::nullopt, 500 * gb, 500 * gb},  // never above the total
  };
  for (const Case& c : cases) {
    VolumeProperties properties = volume("Disk", c.total);
    properties.available_for_important_usage = c.important;
    // Overwrites the 200 GB that volume() fills in by default, so a row with no plain capacity
    // really has none.
    properties.available_capacity = c.plain;
    FakeDiskInventory inventory;
    inventory.add("/", "/dev/disk1s1", "apfs", properties);
    const std::vector<MountedVolume> volumes = list_disks(inventory);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].total_bytes, static_cast<std::uint64_t>(c.total));
    EXPECT_EQ(volumes[0].available_bytes, c.available);
  }
}

// One sign is enough to call a volume removable: ejectable, removable, or not known to be
// internal. An absent internal flag therefore counts as external, while absent ejectable and
// removable flags count as false, as the last row shows.
TEST(ListDisks, ClassifiesRemovableVolumes) {
  struct Case {
    std::optional<bool> ejectable;
    std::optional<bool> removable;
    std::optional<bool> internal;
    bool expected;
  };
  const std::vector<Case> cases = {
      {false, false, true, false}, {true, false, true, true},          {false, true, true, true},
      {false, false, false, true}, {false, false, std::nullopt, true}, {std::nullopt, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    VolumeProperties properties = volume("Disk");
    properties.is_ejectable = c.ejectable;
    properties.is_removable = c.removable;
    properties.is_internal = c.internal;
    FakeDiskInventory inventory;
    inventory.add("/Volumes/Disk", "/dev/disk4s1", "exfat", properties);
    // at() throws on an empty list, so a volume wrongly filtered out fails the test instead of
    // reading past the end.
    EXPECT_EQ(list_disks(inventory).at(0).removable, c.expected);
  }
}

TEST(ListDisks, ReadsTheMediumOfDevicesOnly) {
  FakeDiskInventory inventory;
  // Keyed by device name without "/dev/". disk9s1 is left out on purpose: its volume must still be
  // listed, with an unknown medium.
  inventory.media = {{"disk1s1", "Solid State"}, {"disk4s1", "Rotational"}, {"disk5s1", "Hybrid"}};
  inventory.add("/", "/dev/disk1s1", "apfs", volume("Macintosh HD"));
  inventory.add("/Volumes/HDD", "/dev/disk4s1", "hfs", volume("HDD"));
  inventory.add("/Volumes/Odd", "/dev/disk5s1", "apfs", volume("Odd"));
  inventory.add("/Volumes/Image", "map -hosts", "apfs", volume("Image"));
  inventory.add("/Volumes/Gone", "/dev/disk9s1", "apfs", volume("Gone"));
  const std::vector<MountedVolume> volumes = list_disks(inventory);
  ASSERT_EQ(volumes.size(), 5u);
  EXPECT_EQ(volumes[0].kind, DiskKind::SSD);
  EXPECT_EQ(volumes[1].kind, DiskKind::HDD);
  // A medium text that is neither of the two known ones gives Unknown, the same as a device with
  // no entry.
  EXPECT_EQ(volumes[2].kind, DiskKind::Unknown);
  EXPECT_EQ(volumes[3].kind, DiskKind::Unknown);
  EXPECT_EQ(volumes[4].kind, DiskKind::Unknown);
  // Five volumes, four look-ups: the one for disk9s1 counts although it finds nothing.
  EXPECT_EQ(inventory.medium_lookups(), 4);  // not for the source outside /dev/
  EXPECT_EQ(disk_kind_text(DiskKind::SSD), "SSD");
  EXPECT_EQ(disk_kind_text(DiskKind::HDD), "HDD");
  // An unknown medium has no text at all, so a caller must handle the empty optional.
  EXPECT_EQ(disk_kind_text(DiskKind::Unknown), std::nullopt);
}

// Two mounts whose paths differ only in extra slashes become one volume. The name and the file
// system stay those of the first mount, the capacities become those of the second.
TEST(ListDisks, MergesASecondMountOfTheSamePoint) {
  FakeDiskInventory inventory;
  // Only the second device has a known medium, so the Unknown expected below proves that the first
  // device was looked up.
  inventory.media = {{"disk3s1", "Rotational"}};
  VolumeProperties first = volume("Photos", 100 * gb, 10 * gb);
  inventory.add("/Volumes/Photos", "/dev/disk2s1", "apfs", first);
  // The same point again (a different path spelling), unnamed, with new capacities.
  VolumeProperties second = volume("", 200 * gb, 0);
  second.name.reset();
  // The second mount's plain capacity is 0, so the 50 GB expected below can only come from this
  // figure.
  second.available_for_important_usage = 50 * gb;
  inventory.add("/Volumes//Photos/", "/dev/disk3s1", "hfs", second);
  const std::vector<MountedVolume> volumes = list_disks(inventory);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].name, "Photos");
  EXPECT_EQ(volumes[0].file_system, "apfs");
  EXPECT_EQ(volumes[0].total_bytes, static_cast<std::uint64_t>(200 * gb));
  EXPECT_EQ(volumes[0].available_bytes, static_cast<std::uint64_t>(50 * gb));
  // The medium look-up runs again with the first entry's device.
  EXPECT_EQ(volumes[0].kind, DiskKind::Unknown);
  // One look-up for each of the two mounts, though only one volume is listed.
  EXPECT_EQ(inventory.medium_lookups(), 2);

  // A second mount without capacities keeps the first figures; a 0 total then leaves it out.
  FakeDiskInventory refreshed;
  // The size filter has to come after the merge. Were this 0-byte entry dropped on sight, the
  // second mount would be listed on its own under the name "ignored".
  refreshed.add("/", "/dev/disk1s1", "apfs", volume("Macintosh HD", 0, 0));
  VolumeProperties sized = volume("ignored", 300 * gb, 30 * gb);
  refreshed.add("/", "/dev/disk1s1", "apfs", sized);
  ASSERT_EQ(list_disks(refreshed).size(), 1u);
  EXPECT_EQ(list_disks(refreshed)[0].name, "Macintosh HD");
  EXPECT_EQ(list_disks(refreshed)[0].total_bytes, static_cast<std::uint64_t>(300 * gb));
}

TEST(ListDisks, CutsTheFileSystemNameAndKeepsKernelOrder) {
  FakeDiskInventory inventory;
  // Cut to 16 characters, which end just after "file". This volume is added before "/" so that a
  // list sorted by path or with the startup volume moved first would fail.
  inventory.add("/Volumes/B", "/dev/disk3s1", "a-very-long-file-system-name", volume("B"));
  inventory.add("/", "/dev/disk1s1", "apfs", volume("Macintosh HD"));
  const std::vector<MountedVolume> volumes = list_disks(inventory);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].file_system, "a-very-long-file");
  EXPECT_EQ(volumes[1].mount_point, "/");
  // Compares addresses: startup_volume answers a pointer into the vector it is given, not to a
  // copy, so the pointer is valid only as long as that vector is alive and unchanged.
  EXPECT_EQ(startup_volume(volumes), &volumes[1]);
  // An empty mount table is not an error: the list is just empty.
  EXPECT_TRUE(list_disks(FakeDiskInventory{}).empty());
}

}  // namespace
}  // namespace velmo::technical
