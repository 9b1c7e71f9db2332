#include "backup/backup_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "core/data_folder.h"

namespace velmo::backup {
namespace {

constexpr std::array<std::string_view, 7> left_out_folders = {
    "tmp", "temp", "cache", "caches", "appdata", "node_modules", "system volume information"};
constexpr std::array<std::string_view, 3> left_out_files = {"thumbs.db", "ntuser.dat", "desktop.ini"};
constexpr std::array<std::string_view, 7> left_out_endings = {".tmp",  ".temp",    ".lnk", ".crdownload",
                                                              ".part", ".partial", ".lock"};

// Lower case as the name rules need it: the words they compare against are ASCII, and the
// only other letter whose lower case is ASCII is the Kelvin sign (U+212A, "k").
std::string rule_lowercase(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      lower.push_back('k');
      i += 2;
      continue;
    }
    lower.push_back(ascii_lower(name[i]));
  }
  return lower;
}

bool ends_with(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

std::uint64_t modified_ms_of(const struct stat& status) {
  if (status.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1'000'000;
}

enum class EntryType { Folder, File, Skipped };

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
  if (::fstatat(folder_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Skipped;
  have_status = true;
  if (S_ISDIR(status.st_mode)) return EntryType::Folder;
  if (S_ISREG(status.st_mode)) return EntryType::File;
  return EntryType::Skipped;
}

struct PendingFolder {
  std::string path;  // joined as text: a path join per file costs more than the walk's system calls
  std::string key;
};

// Entry names are nearly always ASCII: they are then their own text.
std::string name_text(std::string_view raw) {
  const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(raw) : utf8_lossy(raw);
}

// Reads the index format without building a document: an object of [size, time] pairs.
class IndexReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IndexReader(BackupIndex& index) : index_(index) {}
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t&) override { return false; }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ != 2 || count_ >= 2) return false;
    values_[count_++] = value;
    return true;
  }
  bool start_object(std::size_t) override { return depth_++ == 0; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(string_t& key) override {
    key_ = std::move(key);
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 1) return false;
    depth_ = 2;
    count_ = 0;
    return true;
  }
  bool end_array() override {
    if (count_ != 2) return false;
    depth_ = 1;
    index_.insert_or_assign(std::move(key_), IndexEntry{values_[0], values_[1]});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  BackupIndex& index_;
  int depth_ = 0;
  int count_ = 0;
  std::uint64_t values_[2] = {0, 0};
  std::string key_;
};

void walk_root(const std::filesystem::path& root, const std::string& label, BackupWalk& walk) {
  const std::size_t files_before = walk.files.size();
  std::vector<PendingFolder> stack{{root.native(), label}};
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    folder.path.push_back('/');
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) {
      if (fd >= 0) ::close(fd);
      walk.unreadable_folders.push_back(folder.key);
      continue;
    }
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) walk.unreadable_folders.push_back(folder.key);
        break;
      }
      const std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      struct stat status {};
      bool have_status = false;
      const EntryType type = type_of(fd, *entry, status, have_status);
      if (type == EntryType::Skipped) continue;
      const std::string name = name_text(raw);
      if (entry_name_left_out(name, type == EntryType::Folder)) continue;
      if (name.size() > longest_entry_name) continue;
      std::string key = folder.key + "/" + name;
      if (type == EntryType::Folder) {
        stack.push_back({folder.path + std::string(raw), std::move(key)});
        continue;
      }
      if (!have_status && ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(status.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(status.st_size);
      if (size > largest_backup_file) {
        ++walk.oversized;
        continue;
      }
      walk.files.push_back({std::filesystem::path(folder.path + std::string(raw)), std::move(key), size,
                            modified_ms_of(status)});
    }
    ::closedir(listing);
  }
  if (walk.files.size() > files_before) walk.roots_with_files.push_back(label);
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
  const std::string lower = rule_lowercase(name);
  if (is_folder) return std::find(left_out_folders.begin(), left_out_folders.end(), lower) != left_out_folders.end();
  if (std::find(left_out_files.begin(), left_out_files.end(), lower) != left_out_files.end()) return true;
  return std::any_of(left_out_endings.begin(), left_out_endings.end(),
                     [&lower](std::string_view ending) { return ends_with(lower, ending); });
}

BackupWalk walk_backup_folders(const std::vector<std::pair<std::filesystem::path, std::string>>& roots) {
  BackupWalk walk;
  for (const auto& [path, label] : roots) walk_root(path, label, walk);
  return walk;
}

std::optional<std::filesystem::path> backup_index_path(const core::App& app) {
  auto folder = core::app_data_folder(app);
  if (!folder) return std::nullopt;
  return *folder / index_file_name;
}

BackupIndex parse_backup_index(std::string_view text) {
  // A key given twice keeps its later value; anything else than the format empties it.
  BackupIndex index;
  IndexReader reader(index);
  if (!nlohmann::json::sax_parse(text, &reader)) return {};
  return index;
}

std::string backup_index_text(const BackupIndex& index) {
  std::string text = "{";
  text.reserve(index.size() * 64);
  bool first = true;
  for (const auto& [key, entry] : index) {
    if (!first) text.push_back(',');
    first = false;
    text += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ":[" + std::to_string(entry.size) + "," + std::to_string(entry.modified_ms) + "]";
  }
  text.push_back('}');
  return text;
}

BackupIndex load_backup_index(const core::App& app) {
  auto path = backup_index_path(app);
  if (!path) return {};
  auto text = read_file_capped(*path, std::size_t{1} << 32);
  if (!text) return {};
  return parse_backup_index(*text);
}

std::expected<void, FileError> save_backup_index(const core::App& app, const BackupIndex& index) {
  auto path = backup_index_path(app);
  if (!path) return {};
  AtomicWriteOptions options;
  options.sibling_extension = "json.tmp";
  return write_file_atomic(*path, backup_index_text(index), options);
}

void remove_backup_index(const core::App& app) {
  if (auto path = backup_index_path(app)) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

std::vector<std::string> deleted_backup_keys(const BackupIndex& index, const std::unordered_set<std::string>& walked,
                                             const std::vector<std::string>& roots_with_files,
                                             const std::vector<std::string>& unselected_labels,
                                             const std::vector<std::string>& unreadable_folders) {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : index) {
    if (walked.contains(key)) continue;
    const auto first = first_component(key);
    const bool in_scope =
        std::find(roots_with_files.begin(), roots_with_files.end(), first) != roots_with_files.end() ||
        std::find(unselected_labels.begin(), unselected_labels.end(), first) != unselected_labels.end();
    if (!in_scope || below_any(key, unreadable_folders)) continue;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace velmo::backup
