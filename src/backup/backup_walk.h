// The folder walk of a backup run, with its name rules, its comparison with the local
// index of the files the server has accepted, and the choice of the keys to report as
// deleted.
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

#include "backup/backup_index.h"

namespace velmo::backup {

inline constexpr std::uint64_t largest_backup_file = 5'368'709'120;  // 5 GiB, included
inline constexpr std::size_t longest_entry_name = 200;               // bytes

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
  // The chosen folders that could not be opened at all, with the reason in French.
  std::vector<std::pair<std::string, std::string>> unopened_roots;
};

// An entry name as a key component: valid UTF-8 as it is; otherwise each byte that is not
// part of a valid sequence becomes U+FFFD followed by its two upper-case hexadecimal
// digits, and a U+FFFD of the name itself is written as the escapes of its three bytes.
// So two names that differ only in such bytes never share a key, and the keys of valid
// names (nearly all of them) stay what earlier runs stored.
std::string backup_key_text(std::string_view raw);

// What an entry's name says: taken, or left out by the name rules.
bool entry_name_left_out(std::string_view name, bool is_folder);

using BackupRoots = std::vector<std::pair<std::filesystem::path, std::string>>;

// For each root, the label of an earlier root that is the same folder or holds it (by
// device and inode, links followed), none otherwise: such a root is already walked under
// the earlier label and is not walked again. Blocking (status queries).
std::vector<std::optional<std::string>> roots_within_earlier(const BackupRoots& roots);
// The roots without those (`within` as roots_within_earlier answers it).
BackupRoots distinct_roots(const BackupRoots& roots, const std::vector<std::optional<std::string>>& within);

// Blocking. `roots` are (path, label) pairs. Only regular files are taken; the chosen folder
// itself may be a link (to where the desktop keeps it), links inside are never followed; a
// folder that cannot be listed yields nothing.
BackupWalk walk_backup_folders(const BackupRoots& roots);

// The walk and what it means against the index: the files to send (walk order) and the
// index with every walked key marked seen.
struct WalkComparison {
  BackupWalk walk;
  RunIndex index;
  std::vector<std::size_t> to_send;  // positions in walk.files
  std::uint64_t unchanged = 0;
};
// Blocking: the index is read by a thread of its own while the walk runs.
WalkComparison walk_and_compare(const BackupRoots& roots, const std::optional<std::filesystem::path>& index_path);
// The comparison alone: marks the index's entries of walked keys seen.
void compare_with_index(WalkComparison& comparison);

// The index keys that were not walked, in a folder that yielded files or that the user
// no longer chooses, and not below a folder that could not be read.
std::vector<std::string> deleted_backup_keys(const BackupIndex& index, const std::unordered_set<std::string>& walked,
                                             const std::vector<std::string>& roots_with_files,
                                             const std::vector<std::string>& unselected_labels,
                                             const std::vector<std::string>& unreadable_folders = {});
// The same with the walked keys marked in the index (compare_with_index).
std::vector<std::string> unseen_backup_keys(const BackupIndex& index, const std::vector<std::string>& roots_with_files,
                                            const std::vector<std::string>& unselected_labels,
                                            const std::vector<std::string>& unreadable_folders);

}  // namespace velmo::backup
