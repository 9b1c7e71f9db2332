/*
 * Turns the mount table into records and answers what kind of volume or drive stands behind each.
 * A record's source under /dev is resolved to a kernel block device, then to the whole drive,
 * whose sysfs attributes give the removable flag, bus and medium. Paths that are read go through
 * file(), which puts them under root_. Failures come back as nullopt or empty results. Nothing is
 * cached, so each call reads the system's present state.
 */
#include "platform/linux/disk_inventory.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/files.h"
#include "platform/linux/system_probe.h"

namespace velmo::platform {
namespace {

// Kernel and virtual file systems: nothing a user browses.
bool is_pseudo_file_system(std::string_view type) {
  static constexpr std::string_view types[] = {
      "autofs",   "binfmt_misc", "bpf",        "cgroup",    "cgroup2",  "configfs", "debugfs", "devpts",
      "devtmpfs", "efivarfs",    "fusectl",    "hugetlbfs", "mqueue",   "nsfs",     "proc",    "pstore",
      "ramfs",    "rpc_pipefs",  "securityfs", "selinuxfs", "squashfs", "sysfs",    "tmpfs",   "tracefs"};
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// File systems served over a network (or by a user-space daemon that may be one): never
// asked for their capacity, so a dead server cannot hang the caller.
bool is_remote_file_system(std::string_view type) {
  static constexpr std::string_view types[] = {"9p",     "afs",   "ceph", "cifs", "coda", "davfs", "ftp",   "glusterfs",
                                               "lustre", "ncpfs", "nfs",  "nfs4", "smb3", "smbfs", "sshfs", "webdav"};
  // "fuse.sshfs" counts as remote by its prefix, while "fuseblk", which is backed by a block
  // device, goes on to the list and is not found there.
  if (type.starts_with("fuse") && type != "fuseblk") return true;
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// Decodes the octal escapes (\040 for a blank) of /proc/self/mountinfo fields.
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool escape =
        field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    field.begin() + static_cast<std::ptrdiff_t>(i) + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (!escape) {
      out.push_back(field[i]);
      continue;
    }
    // Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a blank. The loop's own
    // step passes the backslash and i += 3 the digits.
    const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
    out.push_back(static_cast<char>(value));
    i += 3;
  }
  return out;
}

// Decodes the \xHH escapes of /dev/disk/by-label names.
std::string unescape_hex(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned value = 0;
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const auto [end, error] = std::from_chars(name.data() + i + 2, name.data() + i + 4, value, 16);
      // Both digits must be read: "\x20" gives 32, but "\x2g" stops after one digit, so its
      // backslash is copied as it stands and the rest follows as plain text.
      if (error == std::errc() && end == name.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

// Runs of blanks count as one separator, so no field is empty. The views point into the caller's
// text and are valid only as long as it is.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

std::string trimmed_file(const std::filesystem::path& path) {
  auto content = read_file_capped(path, 4096);
  // A file that cannot be read gives the same empty string as a blank one, so callers compare with
  // the exact value they expect.
  if (!content) return {};
  std::string text = std::move(*content);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool is_safe_device_name(std::string_view name) {
  // Joining an absolute path to a folder would discard the folder, so a leading slash is refused;
  // "mapper/root" passes, "../sda" does not.
  if (name.empty() || name.front() == '/') return false;
  for (const std::filesystem::path& element : std::filesystem::path(name)) {
    if (element == ".." || element == ".") return false;
  }
  return true;
}

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::optional<std::int64_t> bytes(std::uint64_t blocks, std::uint64_t block_size) {
  // Dividing first tests for overflow without causing it. A product above the signed 64-bit
  // maximum is held at that maximum: 2^62 blocks of 4096 bytes would otherwise wrap round. A block
  // size of zero skips the division and gives 0.
  if (block_size != 0 && blocks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / block_size) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(blocks * block_size);
}

}  // namespace

std::vector<MountRecord> parse_mountinfo(std::string_view text) {
  std::vector<MountRecord> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::vector<std::string_view> fields = split_fields(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    // The optional fields vary in number, so type and source are found from the "-" and not by a
    // fixed index. Six fields must stand before it and two after. In "36 35 98:0 / /mnt/a\040b rw
    // shared:1 - ext4 /dev/sda1 rw" it has index 7, giving id 36, mount point "/mnt/a b", type
    // ext4 and source /dev/sda1.
    if (fields.size() < 5 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3) {
      continue;
    }
    MountRecord record;
    const std::string_view id = fields[0];
    if (std::from_chars(id.data(), id.data() + id.size(), record.id).ec != std::errc()) continue;
    // Unescaping comes after the split; done earlier, a decoded blank would cut the path into two
    // fields.
    record.mount_point = unescape_octal(fields[4]);
    record.file_system = unescape_octal(separator[1]);
    record.source = unescape_octal(separator[2]);
    records.push_back(std::move(record));
  }
  return records;
}

std::filesystem::path LinuxDiskInventory::file(std::string_view absolute) const {
  // The leading slash is dropped because joining an absolute path would replace root_: with root
  // "/tmp/t", "/proc/self/mountinfo" becomes "/tmp/t/proc/self/mountinfo".
  return root_ / std::filesystem::path(absolute).relative_path();
}

std::vector<MountRecord> LinuxDiskInventory::mount_records() const {
  const auto content = read_file_capped(file("/proc/self/mountinfo"), 16 << 20);
  if (!content) return {};
  return parse_mountinfo(*content);
}

// The kernel's name of the block device `bsd_name` under /dev ("mapper/root" → "dm-0").
std::optional<std::string> LinuxDiskInventory::kernel_device_name(const std::string& bsd_name) const {
  if (!is_safe_device_name(bsd_name)) return std::nullopt;
  // Following the links turns a mapper or by-label name into the real node, whose last element is
  // looked up in sysfs; a name that is no block device there gives nullopt.
  const auto device = canonical_or_none(file("/dev") / bsd_name);
  if (!device) return std::nullopt;
  std::string name = device->filename().string();
  std::error_code error;
  if (name.empty() || !std::filesystem::exists(file("/sys/class/block") / name, error)) return std::nullopt;
  return name;
}

// The whole drive holding block device `name`: a partition's parent, or for a mapped or
// assembled device (LVM, encryption, RAID) the drive of its first member.
std::optional<std::string> LinuxDiskInventory::whole_disk(const std::string& name, int depth) const {
  const std::filesystem::path device = file("/sys/class/block") / name;
  std::error_code error;
  if (!std::filesystem::exists(device, error)) return std::nullopt;
  if (std::filesystem::exists(device / "partition", error)) {
    const auto resolved = canonical_or_none(device);
    if (!resolved) return std::nullopt;
    // The class entry is a link into the device tree, where a partition's folder lies inside its
    // drive's: ".../block/sda/sda1" gives "sda".
    return resolved->parent_path().filename().string();
  }
  const std::vector<std::filesystem::path> members = sorted_folder_entries(device / "slaves");
  // A member may itself be a partition or a mapped device, hence the recursion: dm-0 with member
  // sda2 leads to sda. Callers start at depth 0, so at most four member steps are taken; after
  // that the device reached is returned as it is.
  if (!members.empty() && depth < 4) return whole_disk(members.front().filename().string(), depth + 1);
  return name;
}

std::optional<VolumeProperties> LinuxDiskInventory::volume_properties(const MountRecord& record) const {
  VolumeProperties properties;
  // The type is judged before statvfs is called, so pseudo and remote file systems return early
  // with capacities and name left at their defaults.
  if (is_pseudo_file_system(record.file_system)) {
    properties.is_local = true;
    properties.is_browsable = false;
    return properties;
  }
  if (is_remote_file_system(record.file_system)) {
    properties.is_local = false;
    properties.is_browsable = true;
    return properties;
  }
  struct statvfs figures {};
  // This is the one case that returns nullopt: the mount point did not answer, so nothing is
  // claimed about the volume.
  if (statvfs(file(record.mount_point).c_str(), &figures) != 0) return std::nullopt;
  properties.is_local = true;
  properties.is_browsable = true;
  // Both block counts are in units of f_frsize, not f_bsize. f_bavail leaves out the blocks
  // reserved for privileged users, so available can be less than what is free.
  properties.total_capacity = bytes(figures.f_blocks, figures.f_frsize);
  properties.available_capacity = bytes(figures.f_bavail, figures.f_frsize);
  properties.name = std::string();

  std::optional<std::string> device;
  if (record.source.starts_with("/dev/")) device = kernel_device_name(record.source.substr(5));
  const std::optional<std::string> disk = device ? whole_disk(*device, 0) : std::nullopt;
  if (!device || !disk) {
    // Not on a drive (a virtual or overlay file system): nothing to eject.
    properties.is_removable = false;
    properties.is_ejectable = false;
    properties.is_internal = true;
    return properties;
  }
  for (const std::filesystem::path& label : sorted_folder_entries(file("/dev/disk/by-label"))) {
    const auto target = canonical_or_none(label);
    // The label belongs to the file system, so the link's target is compared with the partition
    // and not with the whole drive.
    if (target && target->filename() == *device) {
      properties.name = unescape_hex(label.filename().string());
      break;
    }
  }
  const bool removable = trimmed_file(file("/sys/class/block") / *disk / "removable") == "1";
  const auto drive = canonical_or_none(file("/sys/class/block") / *disk);
  // The resolved sysfs path names each bus on the way to the drive, so one attached by USB has an
  // element such as "/usb1" in it.
  const bool on_usb = drive && drive->string().find("/usb") != std::string::npos;
  properties.is_removable = removable;
  properties.is_ejectable = removable;
  // A USB hard disk that reports removable 0 is therefore neither internal nor ejectable.
  properties.is_internal = !removable && !on_usb;
  return properties;
}

std::optional<std::string> LinuxDiskInventory::medium_type(const std::string& bsd_name) const {
  const std::optional<std::string> device = kernel_device_name(bsd_name);
  if (!device) return std::nullopt;
  const std::optional<std::string> disk = whole_disk(*device, 0);
  if (!disk) return std::nullopt;
  // The attribute is read from the whole drive: nvme0n1p2 leads to nvme0n1, where "0" gives "Solid
  // State". An absent file or another value gives nullopt.
  const std::string rotational = trimmed_file(file("/sys/class/block") / *disk / "queue" / "rotational");
  if (rotational == "1") return "Rotational";
  if (rotational == "0") return "Solid State";
  return std::nullopt;
}

std::vector<std::filesystem::path> LinuxDiskInventory::volume_folders() const {
  std::vector<std::filesystem::path> folders;
  // A name that could climb out of the folder is no user's name.
  if (user_ && !user_->empty() && *user_ != "." && *user_ != ".." && user_->find('/') == std::string::npos) {
    folders.push_back(std::filesystem::path("/media") / *user_);
    folders.push_back(std::filesystem::path("/run/media") / *user_);
  }
  // Added with or without a user name, and last, so the user's own folders come first in the list.
  folders.emplace_back("/mnt");
  return folders;
}

std::optional<std::string> LinuxDiskInventory::current_user_name() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit, and 16384 bytes are used then. An entry too
  // large for the buffer makes getpwuid_r fail, which ends as nullopt.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so both
  // are tested.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_name == nullptr || found->pw_name[0] == '\0') return std::nullopt;
  // pw_name points into buffer, so the name is copied before the buffer goes.
  return std::string(found->pw_name);
}

const DiskInventory& disk_inventory() {
  // Made at the first call, with the real root and the effective user's name at that moment; the
  // language makes this initialisation thread-safe.
  static const LinuxDiskInventory inventory;
  return inventory;
}

}  // namespace velmo::platform
