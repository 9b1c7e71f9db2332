#include "backup/backup_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "backup/backup_texts.h"
#include "common/text.h"

namespace velmo::backup {
namespace {

constexpr std::array<std::string_view, 7> left_out_folders = {
    "tmp", "temp", "cache", "caches", "appdata", "node_modules", "system volume information"};
constexpr std::array<std::string_view, 3> left_out_files = {"thumbs.db", "ntuser.dat", "desktop.ini"};
constexpr std::array<std::string_view, 7> left_out_endings = {".tmp",  ".temp",    ".lnk", ".crdownload",
                                                              ".part", ".partial", ".lock"};

// Lower case as the name rules need it: the words they compare against are ASCII, and the
// only other letter whose lower case is ASCII is the Kelvin sign (U+212A, "k"). Written
// into `out`, which holds at least name.size() bytes; answers the length.
std::size_t rule_lowercase(std::string_view name, char* out) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\xE2' && name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out[length++] = 'k';
      i += 2;
      continue;
    }
    out[length++] = ascii_lower(name[i]);
  }
  return length;
}

bool ends_with(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

std::uint64_t modified_ms_of(const struct stat& status) {
  if (status.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1'000'000;
}

// Unexamined: the entry is there but its metadata cannot be read (a folder that can be
// listed but not entered): its folder is not known to its end.
enum class EntryType { Folder, File, Skipped, Unexamined };

// A status query that failed: the entry is gone (skipped) or could not be examined.
EntryType failed_status() { return errno == ENOENT ? EntryType::Skipped : EntryType::Unexamined; }

EntryType type_of(int folder_fd, const dirent& entry, struct stat& status, bool& have_status) {
  have_status = false;
  switch (entry.d_type) {
    case DT_DIR:
      return EntryType::Folder;
    case DT_REG:
      return EntryType::File;
    case DT_UNKNOWN:
      break;
    default:  // links, pipes, sockets, devices
      return EntryType::Skipped;
  }
  if (::fstatat(folder_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return failed_status();
  have_status = true;
  if (S_ISDIR(status.st_mode)) return EntryType::Folder;
  if (S_ISREG(status.st_mode)) return EntryType::File;
  return EntryType::Skipped;
}

// Why a chosen folder could not be opened, as the user reads it.
std::string unopened_reason(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return std::string(access_denied_reason);
    case ENOENT:
      return std::string(folder_not_found_reason);
    case ENOTDIR:
      return std::string(not_a_folder_reason);
    case ELOOP:
      return std::string(symlink_loop_reason);
    case EMFILE:
    case ENFILE:
      return std::string(too_many_open_files_reason);
    default:
      return std::string(read_error_reason);
  }
}

struct PendingFolder {
  std::string path;  // joined as text: a path join per file costs more than the walk's system calls
  std::string key;
};

// The length of the valid UTF-8 sequence at the start of `bytes`, 0 when it is not one.
std::size_t valid_sequence_length(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC2 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF0 ? 3
                             : lead < 0xF5 ? 4
                                           : 0;
  if (length == 0 || length > bytes.size() || !is_valid_utf8(bytes.substr(0, length))) return 0;
  return length;
}

}  // namespace

std::string backup_key_text(std::string_view raw) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string text;
  text.reserve(raw.size() + 8);
  const auto escape = [&](unsigned char byte) {
    text.append(replacement);
    text.push_back(hex[byte >> 4]);
    text.push_back(hex[byte & 0x0F]);
  };
  while (!raw.empty()) {
    const std::size_t length = valid_sequence_length(raw);
    if (length == 0) {
      escape(static_cast<unsigned char>(raw[0]));
      raw.remove_prefix(1);
      continue;
    }
    if (raw.substr(0, length) == replacement) {
      for (char byte : replacement) escape(static_cast<unsigned char>(byte));
    } else {
      text.append(raw.substr(0, length));
    }
    raw.remove_prefix(length);
  }
  return text;
}

namespace {

// Entry names are nearly always ASCII: they are then their own text, without a copy.
std::string_view name_text(std::string_view raw, std::string& repaired) {
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return raw;
  repaired = backup_key_text(raw);
  return repaired;
}

// Threads a walk or a comparison uses at most: the processors, up to four.
std::size_t walk_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

// One folder as its listing found it: its files in listing order and its sub-folders.
struct FolderListing {
  PendingFolder folder;
  bool is_root = false;
  std::vector<BackupFile> files;
  std::vector<PendingFolder> subfolders;
  std::vector<std::size_t> children;  // positions of the sub-folders' own listings
  std::uint64_t oversized = 0;
  bool unreadable = false;              // not opened, or not read to its end
  std::optional<std::string> unopened;  // a chosen folder's reason
};

void list_folder(FolderListing& listing) {
  PendingFolder& folder = listing.folder;
  // The chosen folder is opened through a link (the desktop may keep it elsewhere);
  // below it, links are never followed.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (listing.is_root ? 0 : O_NOFOLLOW);
  const int fd = ::open(folder.path.c_str(), flags);
  const int open_error = errno;
  folder.path.push_back('/');
  DIR* directory = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (directory == nullptr) {
    const int error = fd >= 0 ? errno : open_error;
    if (fd >= 0) ::close(fd);
    if (listing.is_root) listing.unopened = unopened_reason(error);
    listing.unreadable = true;
    return;
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) listing.unreadable = true;
      break;
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat status {};
    bool have_status = false;
    const EntryType type = type_of(fd, *entry, status, have_status);
    if (type == EntryType::Skipped) continue;
    if (type == EntryType::Unexamined) {
      listing.unreadable = true;
      continue;
    }
    // The length rule counts the name's own bytes, before any escape.
    if (raw.size() > longest_entry_name) continue;
    std::string repaired;
    const std::string_view name = name_text(raw, repaired);
    if (entry_name_left_out(name, type == EntryType::Folder)) continue;
    std::string key;
    key.reserve(folder.key.size() + 1 + name.size());
    key.append(folder.key).push_back('/');
    key.append(name);
    std::string path;
    path.reserve(folder.path.size() + raw.size());
    path.append(folder.path).append(raw);
    if (type == EntryType::Folder) {
      listing.subfolders.push_back({std::move(path), std::move(key)});
      continue;
    }
    if (!have_status && ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // A file that went away meanwhile is simply not there; one that cannot be examined
      // is, and its key must not be taken for deleted.
      if (failed_status() == EntryType::Unexamined) listing.unreadable = true;
      continue;
    }
    if (!S_ISREG(status.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > largest_backup_file) {
      ++listing.oversized;
      continue;
    }
    listing.files.push_back({std::filesystem::path(std::move(path)), std::move(key), size, modified_ms_of(status)});
  }
  ::closedir(directory);
}

// Lists every folder below the roots on a few threads: the system calls of a large tree
// (one status per file) are what a walk waits for, and they run side by side.
class ParallelListing {
 public:
  explicit ParallelListing(const BackupRoots& roots) {
    for (const auto& [path, label] : roots) {
      FolderListing& listing = listings_.emplace_back();
      listing.folder = {path.native(), label};
      listing.is_root = true;
      queue_.push_back(listings_.size() - 1);
    }
  }

  std::deque<FolderListing>& run() {
    const unsigned helpers = static_cast<unsigned>(walk_threads()) - 1;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer hands: the walk still ends
      }
    }
    work();
    for (auto& thread : threads) thread.join();
    if (failure_) std::rethrow_exception(failure_);
    return listings_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0 || failure_; });
      if (failure_ || (queue_.empty() && busy_ == 0)) break;
      const std::size_t position = queue_.back();
      queue_.pop_back();
      ++busy_;
      FolderListing& listing = listings_[position];  // a deque keeps its elements in place
      lock.unlock();
      try {
        list_folder(listing);
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        --busy_;
        ready_.notify_all();
        return;
      }
      lock.lock();
      for (auto& subfolder : listing.subfolders) {
        listings_.emplace_back().folder = std::move(subfolder);
        listing.children.push_back(listings_.size() - 1);
        queue_.push_back(listings_.size() - 1);
      }
      listing.subfolders.clear();
      --busy_;
      ready_.notify_all();
    }
    ready_.notify_all();
  }

  std::deque<FolderListing> listings_;
  std::vector<std::size_t> queue_;
  std::size_t busy_ = 0;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable ready_;
};

// The listings in the order of a walk by one stack: a folder's files in listing order,
// then its sub-folders, the last found first.
void assemble(std::deque<FolderListing>& listings, std::size_t roots, BackupWalk& walk) {
  for (std::size_t root = 0; root < roots; ++root) {
    const std::size_t files_before = walk.files.size();
    std::vector<std::size_t> stack{root};
    while (!stack.empty()) {
      FolderListing& listing = listings[stack.back()];
      stack.pop_back();
      if (listing.unopened) walk.unopened_roots.emplace_back(listing.folder.key, *listing.unopened);
      if (listing.unreadable) walk.unreadable_folders.push_back(listing.folder.key);
      walk.oversized += listing.oversized;
      std::move(listing.files.begin(), listing.files.end(), std::back_inserter(walk.files));
      listing.files = {};
      stack.insert(stack.end(), listing.children.begin(), listing.children.end());
    }
    if (walk.files.size() > files_before) walk.roots_with_files.push_back(listings[root].folder.key);
  }
}

std::string_view first_component(std::string_view key) {
  const auto slash = key.find('/');
  return slash == std::string_view::npos ? key : key.substr(0, slash);
}

bool below_any(std::string_view key, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [key](const std::string& folder) {
    return key.size() > folder.size() && key[folder.size()] == '/' && key.starts_with(folder);
  });
}

}  // namespace

bool entry_name_left_out(std::string_view name, bool is_folder) {
  if (name.starts_with(".") || name.starts_with("$") || name.starts_with("~$")) return true;
  std::array<char, 256> buffer;
  std::string heap;
  char* out = buffer.data();
  if (name.size() > buffer.size()) {
    heap.resize(name.size());
    out = heap.data();
  }
  const std::string_view lower(out, rule_lowercase(name, out));
  if (is_folder) return std::find(left_out_folders.begin(), left_out_folders.end(), lower) != left_out_folders.end();
  if (std::find(left_out_files.begin(), left_out_files.end(), lower) != left_out_files.end()) return true;
  return std::any_of(left_out_endings.begin(), left_out_endings.end(),
                     [&lower](std::string_view ending) { return ends_with(lower, ending); });
}

std::vector<std::optional<std::string>> roots_within_earlier(const BackupRoots& roots) {
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  const auto identity_of = [](const std::filesystem::path& path) -> std::optional<Identity> {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return Identity{status.st_dev, status.st_ino};
  };
  std::vector<std::optional<Identity>> identities;
  std::vector<std::optional<std::string>> within(roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    identities.push_back(identity_of(roots[i].first));
    if (!identities.back()) continue;
    // The folder itself, then each folder above it, links resolved.
    std::error_code error;
    std::filesystem::path at = std::filesystem::canonical(roots[i].first, error);
    if (error) at = roots[i].first;
    std::optional<Identity> current = identities.back();
    while (!within[i]) {
      for (std::size_t j = 0; j < i && current; ++j) {
        if (identities[j] && identities[j]->device == current->device && identities[j]->inode == current->inode) {
          within[i] = roots[j].second;
          break;
        }
      }
      if (!at.has_relative_path()) break;
      at = at.parent_path();
      current = identity_of(at);
    }
  }
  return within;
}

BackupRoots distinct_roots(const BackupRoots& roots, const std::vector<std::optional<std::string>>& within) {
  BackupRoots kept;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i >= within.size() || !within[i]) kept.push_back(roots[i]);
  }
  return kept;
}

BackupWalk walk_backup_folders(const BackupRoots& roots) {
  BackupWalk walk;
  ParallelListing listing(roots);
  auto& listings = listing.run();
  std::size_t files = 0;
  for (const auto& folder : listings) files += folder.files.size();
  walk.files.reserve(files);
  assemble(listings, roots.size(), walk);
  return walk;
}

WalkComparison walk_and_compare(const BackupRoots& roots, const std::optional<std::filesystem::path>& index_path) {
  WalkComparison comparison;
  std::optional<RunIndex> loaded;
  std::exception_ptr failure;
  auto read = [&loaded, &failure, &index_path] {
    try {
      loaded.emplace(open_run_index(index_path));
    } catch (...) {
      failure = std::current_exception();
    }
  };
  std::optional<std::thread> reader;
  try {
    reader.emplace(read);
  } catch (const std::system_error&) {
    read();  // no thread to spare: read it before the walk
  }
  try {
    comparison.walk = walk_backup_folders(roots);
  } catch (...) {
    if (reader) reader->join();
    throw;
  }
  if (reader) reader->join();
  if (failure) std::rethrow_exception(failure);
  comparison.index = std::move(*loaded);
  compare_with_index(comparison);
  return comparison;
}

namespace {

// Compares files [begin, end) with the index: their positions to send go to `to_send`.
// Only looks entries up and marks them, each file its own entry: ranges run side by side.
void compare_range(const std::vector<BackupFile>& files, std::size_t begin, std::size_t end, BackupIndex& index,
                   std::vector<std::size_t>& to_send) {
  for (std::size_t i = begin; i < end; ++i) {
    const BackupFile& file = files[i];
    auto found = index.find(std::string_view(file.key));
    if (found == index.end()) {
      to_send.push_back(i);
      continue;
    }
    // Two ranges may meet one entry (the same key walked twice): the mark is atomic.
    std::atomic_ref<bool>(found->second.seen).store(true, std::memory_order_relaxed);
    if (found->second != IndexEntry{file.size, file.modified_ms}) to_send.push_back(i);
  }
}

}  // namespace

void compare_with_index(WalkComparison& comparison) {
  BackupIndex& index = comparison.index.entries();
  const auto& files = comparison.walk.files;
  comparison.to_send.clear();
  // A large tree is compared in a few ranges at once: the lookups wait on memory.
  constexpr std::size_t range_at_least = 16'384;
  const std::size_t ranges = std::clamp<std::size_t>(files.size() / range_at_least, 1, walk_threads());
  std::vector<std::vector<std::size_t>> found(ranges);
  std::vector<std::thread> threads;
  const std::size_t step = (files.size() + ranges - 1) / ranges;
  std::size_t inline_from = 0;
  for (std::size_t r = 1; r < ranges; ++r) {
    try {
      threads.emplace_back(
          [&, r] { compare_range(files, r * step, std::min(files.size(), (r + 1) * step), index, found[r]); });
    } catch (const std::system_error&) {
      inline_from = r;  // no thread to spare: the rest is compared here
      break;
    }
  }
  compare_range(files, 0, std::min(files.size(), step), index, found[0]);
  if (inline_from > 0) compare_range(files, inline_from * step, files.size(), index, found[inline_from]);
  for (auto& thread : threads) thread.join();
  for (auto& part : found) comparison.to_send.insert(comparison.to_send.end(), part.begin(), part.end());
  comparison.unchanged = files.size() - comparison.to_send.size();
}

namespace {

template <class Walked>
std::vector<std::string> deletion_candidates(const BackupIndex& index, const Walked& walked,
                                             const std::vector<std::string>& roots_with_files,
                                             const std::vector<std::string>& unselected_labels,
                                             const std::vector<std::string>& unreadable_folders) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : index) {
    if (walked(key, entry)) continue;
    const auto first = first_component(key);
    const bool in_scope =
        std::find(roots_with_files.begin(), roots_with_files.end(), first) != roots_with_files.end() ||
        std::find(unselected_labels.begin(), unselected_labels.end(), first) != unselected_labels.end();
    if (!in_scope || below_any(key, unreadable_folders)) continue;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

std::vector<std::string> deleted_backup_keys(const BackupIndex& index, const std::unordered_set<std::string>& walked,
                                             const std::vector<std::string>& roots_with_files,
                                             const std::vector<std::string>& unselected_labels,
                                             const std::vector<std::string>& unreadable_folders) {
  const auto in_set = [&walked](const std::string& key, const IndexEntry&) { return walked.contains(key); };
  return deletion_candidates(index, in_set, roots_with_files, unselected_labels, unreadable_folders);
}

std::vector<std::string> unseen_backup_keys(const BackupIndex& index, const std::vector<std::string>& roots_with_files,
                                            const std::vector<std::string>& unselected_labels,
                                            const std::vector<std::string>& unreadable_folders) {
  const auto seen = [](const std::string&, const IndexEntry& entry) { return entry.seen; };
  return deletion_candidates(index, seen, roots_with_files, unselected_labels, unreadable_folders);
}

}  // namespace velmo::backup
