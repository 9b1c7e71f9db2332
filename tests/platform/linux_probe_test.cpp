// The Linux probe and disk inventory on a made-up system tree, and on this computer.
#include "platform/linux/disk_inventory.h"
#include "platform/linux/system_probe.h"

#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "technical/disks.h"
#include "technical/system_commands.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder that plays the part of the root of a Linux system. Tests fill it
// through write and link with paths as they would be on a real system, then pass root_ to the
// probe or inventory so that it reads there.
class SystemTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char pattern[] = "/tmp/velmo-probe-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // remove_all deletes symbolic links themselves without following them, so the links made by the
  // tests lead to no deletion elsewhere.
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders and replaces an existing file, so a test can write the same
  // path again with new content.
  void write(const std::string& path, const std::string& content) {
    // Dropping the leading slash is essential: joining root_ with an absolute path would discard
    // root_, and /etc/os-release would then mean the real file. The same holds in link.
    const fs::path target = root_ / fs::path(path).relative_path();
    fs::create_directories(target.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // anything reads it.
    std::ofstream(target) << content;
  }
  // The target is stored as given. Tests use targets relative to the link's own folder; an
  // absolute one would lead out of the tree to the real system.
  void link(const std::string& path, const std::string& target) {
    const fs::path at = root_ / fs::path(path).relative_path();
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  fs::path root_;
};

TEST_F(SystemTree, ReadsTheFactsAMacWouldGive) {
  // The value is quoted and contains an escaped quote, which must come out as a plain quote in the
  // name.
  write("/etc/machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Portable de Zo\\\"é\"\n");
  // The figures are in units of 1024 bytes. The available amount is taken from MemAvailable, not
  // from the much smaller MemFree.
  write("/proc/meminfo",
        "MemTotal:       16303412 kB\nMemFree:         1034524 kB\nMemAvailable:    9876543 kB\nBuffers: 1 kB\n");
  write("/etc/os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n");
  write("/proc/stat", "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 42\n");
  // Two processors with different names show that the first model name is the one reported.
  write("/proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
        "processor\t: 1\nmodel name\t: other\n");
  write("/proc/loadavg", "0.52 0.58 0.59 1/389 12345\n");
  write("/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  write("/sys/class/dmi/id/sys_vendor", "QEMU\n");
  write("/sys/class/dmi/id/product_serial", "System Serial Number\n");
  write("/sys/class/power_supply/AC/type", "Mains\n");
  write("/sys/class/power_supply/AC/online", "1\n");
  write("/sys/class/power_supply/BAT0/type", "Battery\n");
  write("/sys/class/power_supply/BAT0/capacity", "87\n");
  write("/sys/class/power_supply/BAT0/status", "Charging\n");
  // The Device scope marks the battery of a peripheral. Its 5 % must not replace the 87 % of the
  // computer's own battery.
  write("/sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  write("/sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
  write("/sys/class/power_supply/hidpp_battery_0/capacity", "5\n");

  const LinuxSystemProbe probe(root_);
  EXPECT_EQ(probe.computer_name(), "Portable de Zo\"é");
  EXPECT_EQ(probe.memory(), (MemoryFigures{16303412ull * 1024, 9876543ull * 1024}));
  EXPECT_EQ(probe.system_version(), (SystemVersion{12, 0, 0}));
  EXPECT_EQ(probe.boot_time_seconds(), 1700000000u);
  EXPECT_EQ(probe.processor_model(), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_DOUBLE_EQ(probe.load_average().value_or(-1), 0.52);
  EXPECT_EQ(probe.hardware_model(), "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(probe.manufacturer(), "QEMU");
  EXPECT_EQ(probe.battery(), (BatteryReading{87, true, true}));
  // The tree has no ufw configuration, and the answer is then unknown rather than off.
  EXPECT_EQ(probe.firewall_enabled(), std::nullopt);
  EXPECT_EQ(technical::serial_number(probe), std::nullopt);  // a placeholder
}

// Most files exist but hold unusable values, so these cases test the parsing and not just a failed
// opening. A reading with one bad part is dropped whole: a valid MemAvailable does not save the
// memory figures when MemTotal is not a number.
TEST_F(SystemTree, AnswersNothingForMissingOrDamagedFiles) {
  write("/proc/meminfo", "MemTotal: lots kB\nMemAvailable: 5 kB\n");
  write("/proc/stat", "btime\n");
  write("/proc/cpuinfo", "processor\t: 0\n");
  write("/proc/loadavg", "\n");
  write("/etc/os-release", "VERSION_ID=\"bookworm\"\n");
  write("/sys/class/power_supply/BAT0/type", "Battery\n");
  // A charge above 100 % is not a possible reading, so no battery is reported at all.
  write("/sys/class/power_supply/BAT0/capacity", "250\n");
  write("/sys/class/dmi/id/sys_vendor", " \n");

  const LinuxSystemProbe probe(root_);
  // Nothing in the tree gives a name, and the real computer's name must not be used in its place.
  EXPECT_EQ(probe.computer_name(), std::nullopt);
  EXPECT_EQ(probe.memory(), std::nullopt);
  EXPECT_EQ(probe.system_version(), std::nullopt);
  EXPECT_EQ(probe.boot_time_seconds(), std::nullopt);
  EXPECT_EQ(probe.processor_model(), std::nullopt);
  EXPECT_EQ(probe.load_average(), std::nullopt);
  EXPECT_EQ(probe.hardware_model(), std::nullopt);
  EXPECT_EQ(probe.manufacturer(), std::nullopt);
  EXPECT_EQ(probe.battery(), std::nullopt);
  EXPECT_EQ(probe.serial_number(), std::nullopt);
}

// The release text is the name followed by VERSION_ID when both exist, even if a pretty name is
// present. Without a version the pretty name is used, and a lone name or pretty name serves for
// both fields.
TEST_F(SystemTree, NamesTheRunningSystemFromItsReleaseFile) {
  struct Case {
    std::string what;
    std::optional<std::string> release;  // /etc/os-release; none: no file
    std::optional<RunningSystem> expected;
  };
  const Case cases[] = {
      {"name and version",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       RunningSystem{"Debian GNU/Linux", "Debian GNU/Linux 12"}},
      {"no version: the pretty name", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux (rolling)\"\n",
       RunningSystem{"Arch Linux", "Arch Linux (rolling)"}},
      {"the pretty name alone", "PRETTY_NAME='Mon Linux 3'\n", RunningSystem{"Mon Linux 3", "Mon Linux 3"}},
      {"the name alone", "NAME=Gentoo\n", RunningSystem{"Gentoo", "Gentoo"}},
      {"nothing named", "ID=debian\n", std::nullopt},
      {"no release file in a test tree", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file, or the case without a file would read it. Removing a file
    // that does not exist is no error.
    fs::remove(root_ / "etc/os-release");
    if (c.release) write("/etc/os-release", *c.release);
    EXPECT_EQ(LinuxSystemProbe(root_).running_system(), c.expected) << c.what;
  }
  // The space after \x01 matters: a hexadecimal escape takes in every hex digit that follows it.
  // The cleaning is checked on the result of technical::running_system, not on the probe's own.
  write("/etc/os-release", "NAME=\"Debian\x01 GNU/Linux\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(technical::running_system(LinuxSystemProbe(root_))->release, "Debian GNU/Linux 12")
      << "control characters dropped";

  // Without a root argument the probe reads the real system, so only general facts can be
  // expected.
  const auto here = LinuxSystemProbe().running_system();
  ASSERT_TRUE(here) << "this computer names itself";
  EXPECT_EQ(here->release.find("macOS"), std::string::npos);
}

// Quotes and capitals are accepted around yes. A missing key, another word or a missing file all
// mean unknown, which must stay distinct from a firewall that is off.
TEST_F(SystemTree, ReadsUfwsStateFromItsConfiguration) {
  const std::pair<std::optional<std::string>, std::optional<bool>> cases[] = {
      {"# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n", true},
      {"ENABLED=no\n", false},
      {"ENABLED=\"YES\"\n", true},
      {"LOGLEVEL=low\n", std::nullopt},
      {"ENABLED=maybe\n", std::nullopt},
      {std::nullopt, std::nullopt},  // no ufw: the state cannot be read
  };
  for (const auto& [config, expected] : cases) {
    fs::remove(root_ / "etc/ufw/ufw.conf");
    if (config) write("/etc/ufw/ufw.conf", *config);
    EXPECT_EQ(LinuxSystemProbe(root_).firewall_enabled(), expected) << config.value_or("<none>");
  }
}

TEST_F(SystemTree, AvailableMemoryWithoutMemAvailableAndNeverAboveTotal) {
  // Without MemAvailable the estimate is MemFree plus Inactive: 300 + 200 = 500 kB.
  write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 300 kB\nInactive: 200 kB\n");
  EXPECT_EQ(LinuxSystemProbe(root_).memory(), (MemoryFigures{1000 * 1024, 500 * 1024}));
  // A claim of 4000 kB available out of 1000 is limited to the total.
  write("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 4000 kB\n");
  EXPECT_EQ(LinuxSystemProbe(root_).memory(), (MemoryFigures{1000 * 1024, 1000 * 1024}));
}

TEST(ParseMountinfo, ReadsPointsSourcesAndTypesInOrder) {
  // The number of optional fields before the lone dash varies: none, one and two appear here, so
  // the type and source must be found from the dash and not by position. Octal escapes are
  // decoded, \040 to a space and \134 to a backslash. The garbage line, the one with a non-numeric
  // id and the one with nothing after the dash are skipped, leaving 4 records out of 7 lines.
  const std::string text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "40 27 8:17 / /media/zoé/Clé\\040USB rw,nosuid master:3 shared:7 - vfat /dev/sdb1 rw,fmask=0022\n"
      "garbage line\n"
      "41 27 0:50 / /mnt/share rw - cifs //server/share\\134x rw\n"
      "x 27 0:50 / /bad rw - ext4 /dev/sda1 rw\n"
      "42 27 0:51 / /short rw -\n";
  const std::vector<MountRecord> records = parse_mountinfo(text);
  ASSERT_EQ(records.size(), 4u);
  // The record holds the source before the type, the reverse of their order in the text.
  EXPECT_EQ(records[0], (MountRecord{21, "/proc", "proc", "proc"}));
  EXPECT_EQ(records[1], (MountRecord{27, "/", "/dev/vda", "ext4"}));
  EXPECT_EQ(records[2], (MountRecord{40, "/media/zoé/Clé USB", "/dev/sdb1", "vfat"}));
  EXPECT_EQ(records[3], (MountRecord{41, "/mnt/share", "//server/share\\x", "cifs"}));
}

TEST_F(SystemTree, ResolvesTheDriveMediumLabelAndBus) {
  // /dev/sdb1 is a partition of a USB stick; /dev/mapper/root a mapped device on nvme0n1.
  write("/sys/devices/pci0000:00/usb2/2-1/host6/block/sdb/removable", "0\n");
  write("/sys/devices/pci0000:00/usb2/2-1/host6/block/sdb/queue/rotational", "1\n");
  write("/sys/devices/pci0000:00/usb2/2-1/host6/block/sdb/sdb1/partition", "1\n");
  write("/sys/devices/pci0000:00/nvme/nvme0/nvme0n1/removable", "0\n");
  write("/sys/devices/pci0000:00/nvme/nvme0/nvme0n1/queue/rotational", "0\n");
  write("/sys/devices/pci0000:00/nvme/nvme0/nvme0n1/nvme0n1p2/partition", "2\n");
  write("/sys/devices/virtual/block/dm-0/removable", "0\n");
  // The target is relative to the slaves folder: four steps up lead to /sys/devices, from where
  // the path goes down to the partition. This link is the only tie between the mapped device and
  // its physical drive.
  link("/sys/devices/virtual/block/dm-0/slaves/nvme0n1p2", "../../../../pci0000:00/nvme/nvme0/nvme0n1/nvme0n1p2");
  link("/sys/class/block/sdb", "../../devices/pci0000:00/usb2/2-1/host6/block/sdb");
  link("/sys/class/block/sdb1", "../../devices/pci0000:00/usb2/2-1/host6/block/sdb/sdb1");
  link("/sys/class/block/nvme0n1", "../../devices/pci0000:00/nvme/nvme0/nvme0n1");
  link("/sys/class/block/nvme0n1p2", "../../devices/pci0000:00/nvme/nvme0/nvme0n1/nvme0n1p2");
  link("/sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  // Empty regular files take the place of device nodes so that the mapper and label links resolve
  // to something.
  write("/dev/sdb1", "");
  write("/dev/dm-0", "");
  link("/dev/mapper/root", "../dm-0");
  // Label links spell special bytes as \x escapes: \xc3\xa9 is é in UTF-8 and \x20 a space, so the
  // label reads Clé USB.
  link("/dev/disk/by-label/Cl\\xc3\\xa9\\x20USB", "../../sdb1");

  const LinuxDiskInventory inventory(root_);
  // The rotational flag belongs to the whole drive, so the answer for a partition comes from the
  // folder above it. For mapper/root the way is longer: the link to dm-0, its slave nvme0n1p2,
  // then the drive nvme0n1.
  EXPECT_EQ(inventory.medium_type("sdb1"), "Rotational");
  EXPECT_EQ(inventory.medium_type("mapper/root"), "Solid State");
  EXPECT_EQ(inventory.medium_type("sdc1"), std::nullopt);
  // A name that climbs out of the device folder gets no answer.
  EXPECT_EQ(inventory.medium_type("../etc/passwd"), std::nullopt);

  // statvfs asks the mount point inside the tree: its top folder will do for the capacities.
  const auto usb = inventory.volume_properties(MountRecord{1, "/", "/dev/sdb1", "vfat"});
  ASSERT_TRUE(usb.has_value());
  EXPECT_EQ(usb->name, "Clé USB");
  // The drive sits on USB and is therefore not internal, although its removable flag is 0. The two
  // properties are reported separately.
  EXPECT_EQ(usb->is_internal, false);
  EXPECT_EQ(usb->is_removable, false);
  EXPECT_GT(usb->total_capacity.value_or(0), 0);

  const auto mapped = inventory.volume_properties(MountRecord{2, "/", "/dev/mapper/root", "ext4"});
  ASSERT_TRUE(mapped.has_value());
  // No label link leads to this device, so its name is empty.
  EXPECT_EQ(mapped->name, "");
  EXPECT_EQ(mapped->is_internal, true);

  const auto share = inventory.volume_properties(MountRecord{3, "/nonexistent/share", "//server/x", "cifs"});
  ASSERT_TRUE(share.has_value());  // answered without asking the server
  EXPECT_EQ(share->is_local, false);
  const auto proc = inventory.volume_properties(MountRecord{4, "/proc", "proc", "proc"});
  EXPECT_EQ(proc->is_browsable, false);
  // A local disk whose mount point cannot be queried gives nothing, unlike the network share
  // above, whose mount point does not exist either.
  EXPECT_EQ(inventory.volume_properties(MountRecord{5, "/nonexistent/disk", "/dev/sdb1", "ext4"}), std::nullopt);
}

// A desktop's mount table as the kernel gave it: a USB stick and an external drive that the
// desktop mounted for zoé, another user's stick, a data disk in /mnt, a network share, a
// snap image, and system folders.
TEST_F(SystemTree, ListsTheUsersVolumesOfARecordedMountTable) {
  // Only four entries may be listed. The EFI, home and run mounts lie outside the user's volume
  // folders, and /mediax merely begins like /media. The last line repeats the mount point of entry
  // 40, which must still appear once.
  write("/proc/self/mountinfo",
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "23 22 259:1 / /boot/efi rw,relatime shared:2 - vfat /dev/nvme0n1p1 rw\n"
        "24 22 259:3 / /home rw,relatime shared:3 - ext4 /dev/nvme0n1p3 rw\n"
        "25 22 0:25 / /run rw,nosuid shared:4 - tmpfs tmpfs rw,mode=755\n"
        "40 22 8:17 / /media/zoé/Clé\\040USB rw,nosuid shared:40 - vfat /dev/sdb1 rw\n"
        "41 25 8:33 / /run/media/zoé/Archives rw,nosuid shared:41 - ext4 /dev/sdc1 rw\n"
        "42 22 8:49 / /media/léo/Photos rw,nosuid shared:42 - exfat /dev/sdd1 rw\n"
        "43 22 7:0 / /media/zoé/snap ro,nodev shared:43 - squashfs /dev/loop0 ro\n"
        "44 22 0:50 / /mnt/partage rw shared:44 - cifs //nas/partage rw\n"
        "45 22 259:4 / /mnt/data rw,relatime shared:45 - xfs /dev/nvme0n1p4 rw\n"
        "46 22 8:33 / /mediax/zoé/Autre rw shared:46 - ext4 /dev/sdc1 rw\n"
        "47 22 8:17 / /media/zoé/Clé\\040USB rw,nosuid shared:47 - vfat /dev/sdb1 rw\n");
  // The mount points have to exist in the tree for their capacities to be read.
  for (const char* point : {"/media/zoé/Clé USB", "/run/media/zoé/Archives", "/media/léo/Photos", "/mnt/data",
                            "/mediax/zoé/Autre", "/home", "/boot/efi"}) {
    fs::create_directories(root_ / fs::path(point).relative_path());
  }
  // sdb: a removable USB stick; sdc: a USB drive that calls itself fixed; nvme0n1 internal.
  struct Drive {
    std::string name, device_path, removable, rotational;
  };
  for (const Drive& d : {Drive{"sdb", "pci0000:00/usb1/1-1/host5/block/sdb", "1", "0"},
                         Drive{"sdc", "pci0000:00/usb2/2-1/host6/block/sdc", "0", "1"},
                         Drive{"sdd", "pci0000:00/usb3/3-1/host7/block/sdd", "1", "0"},
                         Drive{"nvme0n1", "pci0000:00/nvme/nvme0/nvme0n1", "0", "0"}}) {
    // The flags are kept as text because they go into these files as they are.
    write("/sys/devices/" + d.device_path + "/removable", d.removable + "\n");
    write("/sys/devices/" + d.device_path + "/queue/rotational", d.rotational + "\n");
    link("/sys/class/block/" + d.name, "../../devices/" + d.device_path);
  }
  for (const auto& [partition, drive] :
       std::vector<std::pair<std::string, std::string>>{{"sdb1", "pci0000:00/usb1/1-1/host5/block/sdb"},
                                                        {"sdc1", "pci0000:00/usb2/2-1/host6/block/sdc"},
                                                        {"sdd1", "pci0000:00/usb3/3-1/host7/block/sdd"},
                                                        {"nvme0n1p2", "pci0000:00/nvme/nvme0/nvme0n1"},
                                                        {"nvme0n1p4", "pci0000:00/nvme/nvme0/nvme0n1"}}) {
    // The partition entry sits inside the drive's folder, as in sysfs, so the drive's flags can be
    // found one level up.
    write("/sys/devices/" + drive + "/" + partition + "/partition", "1\n");
    link("/sys/class/block/" + partition, "../../devices/" + drive + "/" + partition);
    write("/dev/" + partition, "");
  }
  link("/dev/disk/by-label/Cl\\xc3\\xa9\\x20USB", "../../sdb1");

  const LinuxDiskInventory inventory(root_, "zoé");
  EXPECT_EQ(inventory.volume_folders(), (std::vector<fs::path>{"/media/zoé", "/run/media/zoé", "/mnt"}));
  // Holds just the fields that are the same on every machine; the defaulted comparison lets the
  // whole list be checked at once.
  struct Listed {
    std::string name, mount_point, file_system;
    bool removable;
    technical::DiskKind kind;
    bool operator==(const Listed&) const = default;
  };
  std::vector<Listed> listed;
  for (const technical::MountedVolume& v : technical::list_disks(inventory)) {
    listed.push_back({v.name, v.mount_point.string(), v.file_system, v.removable, v.kind});
    // The sizes come from the real file system under the temporary folder, so only their relation
    // can be checked.
    EXPECT_GT(v.total_bytes, 0u) << v.mount_point;
    EXPECT_LE(v.available_bytes, v.total_bytes) << v.mount_point;
  }
  using technical::DiskKind;
  // The order is that of the mount table. The root without a label is called Disque, and other
  // unlabelled volumes take the last part of their mount point, such as Archives. That drive
  // counts as removable because it is on USB, despite its flag of 0.
  EXPECT_EQ(listed, (std::vector<Listed>{
                        {"Disque", "/", "ext4", false, DiskKind::SSD},
                        {"Clé USB", "/media/zoé/Clé USB", "vfat", true, DiskKind::SSD},
                        {"Archives", "/run/media/zoé/Archives", "ext4", true, DiskKind::HDD},
                        {"data", "/mnt/data", "xfs", false, DiskKind::SSD},
                    }));

  // Without a user name (or with one that climbs out), only /mnt holds the user's volumes.
  for (const std::optional<std::string>& user :
       {std::optional<std::string>(), std::optional<std::string>(".."), std::optional<std::string>("zoé/../léo")}) {
    // Used as a folder name, the first bad value would turn /media/.. into the root, and the
    // second would lead to léo's folder.
    const LinuxDiskInventory nameless(root_, user);
    EXPECT_EQ(nameless.volume_folders(), std::vector<fs::path>{"/mnt"});
    std::vector<std::string> points;
    for (const technical::MountedVolume& v : technical::list_disks(nameless)) points.push_back(v.mount_point.string());
    // The root volume is listed whatever the user name.
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/mnt/data"}));
  }
}

// Runs against the real system, so it checks only what must hold on any Linux computer able to run
// these tests.
TEST(LinuxSources, ThisComputerHasAStartupVolumeAndANameAndMemory) {
  const std::vector<technical::MountedVolume> volumes = technical::list_disks();
  const technical::MountedVolume* startup = technical::startup_volume(volumes);
  ASSERT_NE(startup, nullptr);
  EXPECT_GT(startup->total_bytes, 0u);
  EXPECT_FALSE(startup->name.empty());
  const std::vector<fs::path> folders = disk_inventory().volume_folders();
  for (const technical::MountedVolume& v : volumes) {
    const bool in_folder = std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
      // The added slash prevents a folder such as /mnt from matching a sibling whose name merely
      // starts the same way.
      return v.mount_point.string().starts_with(folder.string() + "/");
    });
    EXPECT_TRUE(v.mount_point == "/" || in_folder) << v.mount_point;
  }

  const std::optional<std::string> name = technical::computer_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(technical::memory_info().has_value());
  // An absent description becomes an empty text, which fails the check instead of reading an empty
  // optional.
  EXPECT_TRUE(system_probe().kernel_description().value_or("").starts_with("Linux "));
  EXPECT_TRUE(system_probe().online_processors().has_value());
  EXPECT_TRUE(system_probe().boot_time_seconds().has_value());
}

}  // namespace
}  // namespace velmo::platform
