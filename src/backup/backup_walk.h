// The folder walk of a backup run, with its name rules, and the local index of the files
// the server has accepted ("dudadu-sauvegarde-index.json"), written whole through a
// sibling and one rename so a run killed at any moment leaves the old or the new index.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/files.h"
#include "core/app.h"

namespace velmo::backup {

inline constexpr std::uint64_t largest_backup_file = 5'368'709'120;  // 5 GiB, included
inline constexpr std::size_t longest_entry_name = 200;                // bytes
inline constexpr std::string_view index_file_name = "dudadu-sauvegarde-index.json";

struct BackupFile {
  std::filesystem::path path;
  std::string key;  // folder label, then the path below the folder, "/" between components
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
};

struct BackupWalk {
  std::vector<BackupFile> files;
  std::uint64_t oversized = 0;
  std::vector<std::string> roots_with_files;
  // Keys of folders that could not be listed to their end: their files are not known.
  std::vector<std::string> unreadable_folders;
};

// What an entry's name says: taken, or left out by the name rules.
bool entry_name_left_out(std::string_view name, bool is_folder);

// Blocking. `roots` are (path, label) pairs. Only regular files are taken; links are never
// followed; a folder that cannot be listed yields nothing.
BackupWalk walk_backup_folders(const std::vector<std::pair<std::filesystem::path, std::string>>& roots);

struct IndexEntry {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool operator==(const IndexEntry&) const = default;
};
using BackupIndex = std::unordered_map<std::string, IndexEntry>;

std::optional<std::filesystem::path> backup_index_path(const core::App& app);
// An empty index when there is no file or the file is not exactly the format.
BackupIndex parse_backup_index(std::string_view text);
std::string backup_index_text(const BackupIndex& index);
BackupIndex load_backup_index(const core::App& app);
std::expected<void, FileError> save_backup_index(const core::App& app, const BackupIndex& index);
// Forgets every entry (a new device key: the server knows none of them).
void remove_backup_index(const core::App& app);

// The index keys that were not walked, in a folder that yielded files or that the user
// no longer chooses, and not below a folder that could not be read.
std::vector<std::string> deleted_backup_keys(const BackupIndex& index, const std::unordered_set<std::string>& walked,
                                             const std::vector<std::string>& roots_with_files,
                                             const std::vector<std::string>& unselected_labels,
                                             const std::vector<std::string>& unreadable_folders = {});

}  // namespace velmo::backup
