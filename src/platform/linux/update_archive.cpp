/*
 * Unpacks an update tarball into a staging folder, makes that folder, compares an installed folder
 * with its manifest and puts the staged folder in the installed one's place. During extraction
 * each archive header goes through place_entry, which checks it and rewrites its paths to absolute
 * ones under the staging root before libarchive creates anything; copy_data then streams the
 * contents under a size limit. The functions share no state: the caller carries the staging path
 * from make_staging_folder to extraction and on to the swap. Failures come back as std::expected
 * errors.
 */
#include "platform/linux/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/files.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

// Deleters for the two libarchive handles, so that an early return releases them; the free calls
// also close a handle that is still open.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

// Reads errno, so it has to run before another call can overwrite it; callers build this text
// ahead of their clean-up calls.
std::string system_error(std::string_view call) { return std::string(call) + ": " + std::strerror(errno); }

// The text belongs to the handle and may be null when no message was set, hence the copy and the
// fallback.
std::string archive_error(std::string_view what, archive* a) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

// The components of a relative archive path, without "." and empty ones; none for an
// absolute path or one that holds "..".
std::optional<std::vector<std::string>> safe_components(const char* pathname) {
  if (pathname == nullptr) return std::nullopt;
  std::string_view path(pathname);
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    // "./bin//app" gives {"bin", "app"}. "./" gives an empty list, which is not a refusal: it
    // names the root itself, and place_entry decides whether that is allowed.
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Parts hold no slash, since they were split at each one; appending an absolute part would replace
// the root instead of extending it.
fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path path = root;
  for (const auto& part : parts) path /= part;
  return path;
}

// A relative link target read from the folder of `link_parts`' last component stays
// inside the root.
bool link_stays_inside(const std::vector<std::string>& link_parts, const char* target) {
  if (target == nullptr) return false;
  std::string_view rest(target);
  if (rest.empty() || rest.front() == '/') return false;
  // The list must not be empty, or end() - 1 is undefined; place_entry tests that first. For a
  // link lib/a/x the walk starts at {lib, a}: the target "../../bin/y" climbs to the root and goes
  // down into bin, while one more ".." finds the list empty and is refused.
  std::vector<std::string> where(link_parts.begin(), link_parts.end() - 1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else if (!part.empty() && part != ".") {
      where.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::expected<void, std::string> copy_data(archive* in, archive* out, std::uint64_t& unpacked,
                                           std::uint64_t max_unpacked) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(in, &block, &size, &offset);
    // The end of this entry's data, not of the archive.
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK) return std::unexpected(archive_error("read", in));
    // Compares with the room left, because unpacked + size could overflow. With a limit of 100 and
    // 90 already written, a block of 20 exceeds the remaining 10 and is refused before it is
    // written. The inner min keeps the subtraction from wrapping below zero.
    if (size > max_unpacked - std::min(max_unpacked, unpacked)) return std::unexpected("archive unpacks too large");
    unpacked += size;
    // Passing the offset on keeps the gaps of a sparse file in their places.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return std::unexpected(archive_error("write", out));
    }
  }
}

// Points the entry at its place under `root`, after the checks; an error names the refusal.
std::expected<void, std::string> place_entry(archive_entry* entry, const fs::path& root) {
  const auto parts = safe_components(archive_entry_pathname(entry));
  if (!parts) return std::unexpected("unsafe path in archive");
  // A hard link's target is named from the archive's root, not from the link's folder, so it takes
  // the same check as a path. It is then made absolute, or it would be looked up from the
  // process's working folder.
  if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
    const auto target = safe_components(hardlink);
    if (!target || target->empty()) return std::unexpected("unsafe hard link in archive");
    archive_entry_set_hardlink(entry, join(root, *target).c_str());
  }
  const auto type = archive_entry_filetype(entry);
  const bool hardlink = archive_entry_hardlink(entry) != nullptr;
  // A symbolic link's target stays as written: only relative targets pass, and they keep working
  // after the folder is renamed.
  if (type == AE_IFLNK) {
    if (parts->empty() || !link_stays_inside(*parts, archive_entry_symlink(entry))) {
      return std::unexpected("link points outside the archive");
    }
  } else if (type != AE_IFREG && type != AE_IFDIR && !hardlink) {
    return std::unexpected("device, pipe or socket in archive");
  }
  // An empty list means the root, which may only be a folder.
  if (parts->empty() && type != AE_IFDIR) return std::unexpected("unsafe path in archive");
  // A file of 0444 becomes 0644 and one of 04777 becomes 0755, since the mask drops the set-id
  // bits and the write bits of group and others. Folders also get the owner's execute bit, without
  // which an ordinary user could not enter them to remove their contents.
  const mode_t owner_bits = type == AE_IFDIR ? 0700 : 0600;
  archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | owner_bits);
  archive_entry_set_pathname(entry, join(root, *parts).c_str());
  return {};
}

// A manifest line: a relative path of plain components, a folder's with one "/" after it.
bool is_manifest_entry(std::string_view entry) {
  // Only one slash is taken off: "bin/" passes as "bin", while "bin//" still ends in an empty part
  // and is refused.
  if (entry.ends_with('/')) entry.remove_suffix(1);
  if (entry.empty() || entry.front() == '/') return false;
  // The bytes are read as unsigned so that those of UTF-8 names, 0x80 and up, are not taken for
  // negative values below 0x20. A carriage return is refused, and with it a manifest with CRLF
  // line ends.
  for (const unsigned char c : entry) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  for (;;) {
    const std::size_t slash = entry.find('/');
    const std::string_view part = entry.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    entry.remove_prefix(slash + 1);
  }
}

LayoutError layout_error(LayoutFault fault, std::string detail) { return LayoutError{fault, std::move(detail)}; }

}  // namespace

std::optional<std::set<std::string>> read_manifest(std::string_view text) {
  // The newline has to follow directly, so a first line that merely begins like the expected one
  // is refused. The size test comes before the index it guards.
  if (!text.starts_with(manifest_first_line) || text.size() == manifest_first_line.size() ||
      text[manifest_first_line.size()] != '\n') {
    return std::nullopt;
  }
  text.remove_prefix(manifest_first_line.size() + 1);
  std::set<std::string> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a last line cut short
    const std::string_view line = text.substr(0, end);
    // A blank line counts as an empty entry and spoils the manifest. The closing slash stays in
    // the stored name, so "data" and "data/" are two different entries.
    if (!is_manifest_entry(line) || !entries.emplace(line).second) return std::nullopt;
    text.remove_prefix(end + 1);
  }
  return entries;
}

std::expected<void, LayoutError> check_installed_layout(const fs::path& folder, std::string_view manifest_name) {
  const fs::path manifest = folder / manifest_name;
  struct stat info {};
  // lstat does not follow a link, so a link standing in for the manifest fails the regular-file
  // test below.
  if (::lstat(manifest.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::unexpected(layout_error(LayoutFault::NoManifest, "no " + manifest.string()));
    return std::unexpected(layout_error(LayoutFault::DamagedManifest, system_error("lstat")));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(layout_error(LayoutFault::DamagedManifest, "manifest is not a regular file"));
  }
  const auto text = read_file_capped(manifest, manifest_max_bytes);
  if (!text) return std::unexpected(layout_error(LayoutFault::DamagedManifest, "manifest cannot be read"));
  const auto listed = read_manifest(*text);
  if (!listed) return std::unexpected(layout_error(LayoutFault::DamagedManifest, "manifest is not well formed"));

  std::error_code error;
  // A failure to open the folder skips the loop, and a failed step ends it; both leave their error
  // for the test after the loop.
  fs::recursive_directory_iterator entries(folder, fs::directory_options::none, error);
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    const fs::file_status type = entries->symlink_status(error);
    if (error) break;
    // Builds the name the way the manifest writes it: a folder "data" is looked up as "data/" and
    // does not match a file listed as "data". A link to a folder gets no slash, because
    // symlink_status reports the link itself.
    std::string name = entries->path().lexically_relative(folder).generic_string();
    if (fs::is_directory(type)) name += '/';
    // The name is relative to the top folder, so a file of the same name deeper down is not
    // excused.
    if (name == manifest_name) continue;
    if (!listed->contains(name)) {
      return std::unexpected(layout_error(LayoutFault::ForeignEntries, "not installed by the release: " + name));
    }
  }
  if (error) {
    return std::unexpected(
        layout_error(LayoutFault::ForeignEntries, "folder cannot be read whole: " + error.message()));
  }
  return {};
}

std::expected<void, std::string> extract_update_archive(std::string_view bytes, const fs::path& staging,
                                                        const ArchiveLimits& limits) {
  std::error_code error;
  // libarchive's link checks walk the whole path: give it one without links of its own.
  const fs::path root = fs::canonical(staging, error);
  if (error) return std::unexpected("staging folder: " + error.message());

  Reader in(archive_read_new());
  Writer out(archive_write_disk_new());
  if (!in || !out) return std::unexpected("libarchive unavailable");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // libarchive reads from this memory without copying it, so the bytes must stay in place until
  // extraction ends.
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(archive_error("open", in.get()));
  }
  // The PERM option applies the mode set by place_entry without the umask. SECURE_SYMLINKS keeps
  // an entry from being written through a link that an earlier entry put there.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return std::unexpected(archive_error("read", in.get()));
    // An uncompressed tar can also be opened, so the filter in use is checked once a header has
    // been read.
    if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP) return std::unexpected("archive is not gzip");
    if (++entries > limits.max_entries) return std::unexpected("archive holds too many entries");
    if (auto placed = place_entry(entry, root); !placed) return placed;
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(archive_error("create", out.get()));
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get(), unpacked, limits.max_unpacked_bytes); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return std::unexpected(archive_error("finish", out.get()));
  }
  if (entries == 0) return std::unexpected("empty archive");
  // libarchive holds back some folder times and modes until the contents are written and applies
  // them here; left to the deleter, a failure would go unnoticed.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(archive_error("close", out.get()));
  return {};
}

std::expected<fs::path, std::string> make_staging_folder(const fs::path& installed) {
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) return std::unexpected(system_error("stat"));
  if (!S_ISDIR(info.st_mode)) return std::unexpected("installation is not a folder");
  // For /opt/app the pattern is /opt/.app.update-XXXXXX, and mkdtemp replaces the six X in place.
  std::string pattern =
      (installed.parent_path() / ("." + installed.filename().string() + std::string(staging_infix) + "XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error("mkdtemp"));
  // mkdtemp creates the folder with mode 0700, and after the swap this folder is the installation,
  // so it needs the old one's mode. The mask removes the file type bits.
  if (::chmod(pattern.c_str(), info.st_mode & 07777) != 0) {
    const std::string failure = system_error("chmod");
    ::rmdir(pattern.c_str());
    return std::unexpected(failure);
  }
  return fs::path(pattern);
}

std::expected<void, std::string> swap_installation(const fs::path& staged, const fs::path& installed,
                                                   const std::function<std::expected<void, std::string>()>& confirm) {
  const fs::path parent = installed.parent_path();
  // The parent is opened only for flushing; when that fails, the swap goes on without the flushes.
  const int folder = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::syncfs(folder);  // the staged files reach the disk before their name does
  }
  const auto close_folder = [folder] {
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  };
  // Asked after the flush, which may take long, so that little can change between the
  // answer and the exchange.
  if (confirm) {
    // Nothing has been renamed yet, so a refusal leaves both folders where they were.
    if (auto confirmed = confirm(); !confirmed) {
      if (folder >= 0) ::close(folder);
      return confirmed;
    }
  }

  std::error_code ignored;
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    // The exchange is flushed before the old files are deleted, so that a crash does not bring
    // back the old name with its contents partly gone.
    close_folder();
    fs::remove_all(staged, ignored);  // now the previous installation
    return {};
  }
  // EINVAL and ENOSYS mean the exchange is not supported here; another error is returned with
  // nothing moved.
  if (errno != EINVAL && errno != ENOSYS) {
    const std::string failure = system_error("renameat2");
    close_folder();
    return std::unexpected(failure);
  }
  // A file system without the exchange: move the old one aside, then the new one in.
  const fs::path previous = fs::path(staged).concat(".previous");
  // From this rename to the next, nothing exists under the installed name.
  if (::rename(installed.c_str(), previous.c_str()) != 0) {
    const std::string failure = system_error("rename");
    close_folder();
    return std::unexpected(failure);
  }
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    const std::string failure = system_error("rename");
    ::rename(previous.c_str(), installed.c_str());
    close_folder();
    return std::unexpected(failure);
  }
  close_folder();
  // A failed removal is ignored: the new installation is already in place, and only a leftover
  // folder remains.
  fs::remove_all(previous, ignored);
  return {};
}

}  // namespace velmo::platform
