// The local index of the files the server has accepted: "dudadu-sauvegarde-index.json"
// (one compact JSON object, key -> [size, modifiedMs]) and, beside it, the journal
// "dudadu-sauvegarde-index.jsonl" that a run appends its acceptances and accepted
// deletions to, a batch at a time, each batch flushed to disk. The journal keeps a run's
// cost linear in the files it sends (the object is written whole once, at the run's end,
// when the journal is folded into it) and still lets a run killed at any moment lose at
// most the batch it had not flushed yet: the next load reads the object, then replays
// the journal over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/files.h"
#include "core/app.h"

namespace velmo::backup {

inline constexpr std::string_view index_file_name = "dudadu-sauvegarde-index.json";
inline constexpr std::string_view index_journal_file_name = "dudadu-sauvegarde-index.jsonl";

struct IndexEntry {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  // Set by a run for the entries whose key its walk found: the others are the deletion
  // candidates. Not part of the stored value.
  bool seen = false;
  bool operator==(const IndexEntry& other) const { return size == other.size && modified_ms == other.modified_ms; }
};

// Keys are looked up as views, so a walked key is compared without a copy.
struct IndexKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using BackupIndex = std::unordered_map<std::string, IndexEntry, IndexKeyHash, std::equal_to<>>;

std::optional<std::filesystem::path> backup_index_path(const core::App& app);

// The object's text: compact, keys with invalid UTF-8 written with replacement characters.
std::string backup_index_text(const BackupIndex& index);
// The exact format or nothing: an empty index when the text is anything else.
BackupIndex parse_backup_index(std::string_view text);
// Replays journal lines over `index`, up to the first line that is not whole and valid
// (a run killed in the middle of an append leaves a torn last line).
void replay_index_journal(std::string_view text, BackupIndex& index);

// Reads the object and its journal from these paths (blocking). A damaged object gives
// an empty index, whatever the journal holds; a missing one gives the journal alone.
BackupIndex read_backup_index(const std::filesystem::path& index_path);
BackupIndex load_backup_index(const core::App& app);
// Writes the whole object through its sibling "json.tmp" and one rename, then removes the
// journal (which the object now holds).
std::expected<void, FileError> write_backup_index(const std::filesystem::path& index_path, const BackupIndex& index);
std::expected<void, FileError> save_backup_index(const core::App& app, const BackupIndex& index);
// Forgets every entry (a new device key: the server knows none of them).
void remove_backup_index(const core::App& app);

// A run's index: what was loaded, the changes of the run, and the journal lines not yet
// on disk. The calls that touch the disk block; a run makes them on the long-job lane.
class RunIndex {
 public:
  RunIndex() = default;
  RunIndex(std::optional<std::filesystem::path> index_path, BackupIndex loaded);
  RunIndex(RunIndex&&) noexcept;
  RunIndex& operator=(RunIndex&&) noexcept;
  ~RunIndex();

  BackupIndex& entries() { return index_; }
  const BackupIndex& entries() const { return index_; }

  // The server accepted this file (a walked one: it is marked seen).
  void accepted(std::string_view key, IndexEntry entry);
  // The server accepted the deletion of this key.
  void deleted(std::string_view key);
  // Appends the changes since the last flush to the journal and flushes it to disk.
  std::expected<void, FileError> flush();
  // Folds the run into the object: written whole when the run changed anything (or a
  // journal was found at load), then the journal is removed.
  std::expected<void, FileError> finish();

  // Bytes this run wrote to the journal and to the object.
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  void close_journal();

  std::optional<std::filesystem::path> index_path_;
  BackupIndex index_;
  std::string pending_;
  int journal_fd_ = -1;
  off_t journal_size_ = 0;       // the journal's length after its last whole append
  bool journal_broken_ = false;  // a failed append could not be cut off
  bool changed_ = false;
  std::uint64_t bytes_written_ = 0;
};

// A RunIndex over the stored object and journal of `index_path` (blocking); a journal
// left by an interrupted run counts as a change, so finish() folds it in.
RunIndex open_run_index(const std::optional<std::filesystem::path>& index_path);

}  // namespace velmo::backup
