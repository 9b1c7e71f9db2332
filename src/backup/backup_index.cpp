/*
 * Turns the index into text and back, and keeps it on disk as a whole object plus a journal of
 * later changes. A run starts with open_run_index; accepted and deleted change the index in memory
 * and queue journal lines, flush appends those lines, and finish writes the whole object. The
 * object is put in place before the journal is removed: a stop between the two only replays lines
 * the object already holds, with the same result. No lock is taken here, so a RunIndex needs a
 * single user at a time.
 */
#include "backup/backup_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <system_error>

#include "common/json.h"
#include "common/text.h"
#include "core/data_folder.h"

namespace velmo::backup {
namespace {

// A reader of the index's own grammar, much faster than a general JSON reader on the
// large objects of a big backup: only what the writer produces (and what JSON allows
// around it) is read, anything else stops it.
class IndexScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit IndexScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ >= text_.size(); }
  std::size_t position() const { return at_; }

  void skip_blanks() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  // A miss consumes blanks but not the character itself, so a caller can try one character and
  // then another, as scan_backup_index does with "}" and then a key.
  bool take(char expected) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != expected) return false;
    ++at_;
    return true;
  }

  bool peek(char expected) {
    skip_blanks();
    return at_ < text_.size() && text_[at_] == expected;
  }

  // A JSON string into `out`: escapes decoded, valid UTF-8 only.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    // The common case: no escape, ASCII; the bytes are the text.
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out.assign(text_.data() + start, at_ - start);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++at_;
    }
    // The plain start is kept and string_rest goes on from the byte that stopped the loop: for
    // "Docs/é", "Docs/" is copied at once and the rest byte by byte. A control character also
    // lands there and is refused.
    out.assign(text_.data() + start, at_ - start);
    return string_rest(out);
  }

  // A non-negative integer within 64 bits, written as JSON writes it.
  bool number(std::uint64_t& out) {
    skip_blanks();
    const char* first = text_.data() + at_;
    const char* last = text_.data() + text_.size();
    if (first == last || *first < '0' || *first > '9') return false;
    // JSON allows no leading zero: "0" passes, "07" does not.
    if (*first == '0' && last - first > 1 && first[1] >= '0' && first[1] <= '9') return false;
    // A value past 64 bits, such as 18446744073709551616, is an error here and does not wrap.
    const auto [end, error] = std::from_chars(first, last, out);
    if (error != std::errc()) return false;
    at_ = static_cast<std::size_t>(end - text_.data());
    // A fraction or an exponent makes it another number than an integer.
    return at_ >= text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
  }

  // [size, modifiedMs] after the opening bracket's owner.
  bool pair(IndexEntry& entry) {
    // Reading stops at the first mismatch, so on false the entry may be half filled; the caller
    // then drops it.
    return take('[') && number(entry.size) && take(',') && number(entry.modified_ms) && take(']');
  }

 private:
  bool string_rest(std::string& out) {
    bool raw_non_ascii = false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        // Escapes give whole characters: the raw bytes must be UTF-8 by themselves.
        return !raw_non_ascii || is_valid_utf8(out);
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      raw_non_ascii = raw_non_ascii || c >= 0x80;
      out.push_back(static_cast<char>(c));
      ++at_;
    }
    return false;
  }

  bool hex4(unsigned& out) {
    // Checked once for all four digits, so the loop reads without a bound of its own. Each digit
    // adds four bits: "00e9" goes 0, 0, 0xE, 0xE9.
    if (at_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Starts on the backslash and, on success, stops just past the escape, where string_rest
  // continues.
  bool escape(std::string& out) {
    ++at_;  // the backslash
    if (at_ >= text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low = 0;
      if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      // Each half gives 10 bits, counted from 0x10000: for D83D followed by DE00, 0x3D << 10 is
      // 0xF400 and the low half is 0x200, which makes 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(code));
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

void append_key(std::string& out, std::string_view key) {
  // Nearly every key is printable ASCII without a quote or a backslash: its own text.
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  out += key;
  out.push_back('"');
}

void append_pair(std::string& out, const IndexEntry& entry) {
  out.push_back('[');
  out += std::to_string(entry.size);
  out.push_back(',');
  out += std::to_string(entry.modified_ms);
  out.push_back(']');
}

std::filesystem::path journal_path_of(const std::filesystem::path& index_path) {
  return index_path.parent_path() / index_journal_file_name;
}

// Only a file that is not found counts as absent. One that exists but cannot be read sets
// `present` and returns nothing, which lets read_backup_index treat it as damaged and not as a
// first run.
std::optional<std::string> read_if_present(const std::filesystem::path& path, bool& present) {
  auto text = read_file_capped(path, std::size_t{1} << 32);
  present = text || text.error().kind != FileError::Kind::NotFound;
  if (!text) return std::nullopt;
  return std::move(*text);
}

void remove_journal(const std::filesystem::path& index_path) {
  std::error_code ignored;
  if (std::filesystem::remove(journal_path_of(index_path), ignored)) sync_folder(index_path.parent_path());
}

}  // namespace

std::optional<std::filesystem::path> backup_index_path(const core::App& app) {
  auto folder = core::app_data_folder(app);
  if (!folder) return std::nullopt;
  return *folder / index_file_name;
}

std::string backup_index_text(const BackupIndex& index) {
  std::string text = "{";
  text.reserve(index.size() * 64);
  bool first = true;
  // The map has no fixed order, so equal indexes may give different texts.
  for (const auto& [key, entry] : index) {
    if (!first) text.push_back(',');
    first = false;
    append_key(text, key);
    text.push_back(':');
    append_pair(text, entry);
  }
  text.push_back('}');
  return text;
}

namespace {

// None when the text is not exactly the format.
std::optional<BackupIndex> scan_backup_index(std::string_view text) {
  BackupIndex index;
  index.reserve(text.size() / 48);
  IndexScanner scan(text);
  if (!scan.take('{')) return std::nullopt;
  if (!scan.take('}')) {
    std::string key;
    do {
      IndexEntry entry;
      if (!scan.string(key) || !scan.take(':') || !scan.pair(entry)) return std::nullopt;
      index.insert_or_assign(key, entry);  // a key given twice keeps its later value
    } while (scan.take(','));
    // A comma must be followed by another key, so a trailing comma, as in {"a":[1,2],}, has
    // already failed inside the loop.
    if (!scan.take('}')) return std::nullopt;
  }
  scan.skip_blanks();
  if (!scan.at_end()) return std::nullopt;
  return index;
}

}  // namespace

BackupIndex parse_backup_index(std::string_view text) { return scan_backup_index(text).value_or(BackupIndex{}); }

void replay_index_journal(std::string_view text, BackupIndex& index) {
  std::string key;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return;  // torn: the append never finished
    IndexScanner scan(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!scan.take('[') || !scan.string(key)) return;
    // No numbers after the key means a deletion: ["a",10,20] and then ["a"] leave no "a" in the
    // index.
    if (scan.take(']')) {
      index.erase(key);
    } else {
      IndexEntry entry;
      if (!scan.take(',') || !scan.number(entry.size) || !scan.take(',') || !scan.number(entry.modified_ms) ||
          !scan.take(']')) {
        return;
      }
      index.insert_or_assign(key, entry);
    }
    scan.skip_blanks();
    if (!scan.at_end()) return;
  }
}

BackupIndex read_backup_index(const std::filesystem::path& index_path) {
  bool object_present = false;
  auto object = read_if_present(index_path, object_present);
  BackupIndex index;
  if (object_present) {
    // A damaged object: every file is sent again, the journal's part of it included.
    auto scanned = object ? scan_backup_index(*object) : std::nullopt;
    if (!scanned) return {};
    index = std::move(*scanned);
  }
  bool journal_present = false;
  if (auto journal = read_if_present(journal_path_of(index_path), journal_present))
    replay_index_journal(*journal, index);
  return index;
}

BackupIndex load_backup_index(const core::App& app) {
  auto path = backup_index_path(app);
  if (!path) return {};
  return read_backup_index(*path);
}

std::expected<void, FileError> write_backup_index(const std::filesystem::path& index_path, const BackupIndex& index) {
  AtomicWriteOptions options;
  options.sibling_extension = "json.tmp";
  auto written = write_file_atomic(index_path, backup_index_text(index), options);
  if (!written) return written;
  remove_journal(index_path);
  return {};
}

std::expected<void, FileError> save_backup_index(const core::App& app, const BackupIndex& index) {
  auto path = backup_index_path(app);
  if (!path) return {};
  return write_backup_index(*path, index);
}

void remove_backup_index(const core::App& app) {
  if (auto path = backup_index_path(app)) {
    std::error_code ignored;
    // The journal goes first: left behind without its object, it would be replayed over an empty
    // index by the next load and bring old entries back.
    std::filesystem::remove(journal_path_of(*path), ignored);
    std::filesystem::remove(*path, ignored);
  }
}

RunIndex::RunIndex(std::optional<std::filesystem::path> index_path, BackupIndex loaded)
    : index_path_(std::move(index_path)), index_(std::move(loaded)) {}

// The descriptor is swapped for -1 in the source, whose destructor would otherwise close the
// journal under its new owner.
RunIndex::RunIndex(RunIndex&& other) noexcept
    : index_path_(std::move(other.index_path_)),
      index_(std::move(other.index_)),
      pending_(std::move(other.pending_)),
      journal_fd_(std::exchange(other.journal_fd_, -1)),
      journal_size_(other.journal_size_),
      journal_broken_(other.journal_broken_),
      changed_(other.changed_),
      bytes_written_(other.bytes_written_) {}

RunIndex& RunIndex::operator=(RunIndex&& other) noexcept {
  // A move onto itself would close the journal it is meant to keep.
  if (this != &other) {
    close_journal();
    index_path_ = std::move(other.index_path_);
    index_ = std::move(other.index_);
    pending_ = std::move(other.pending_);
    journal_fd_ = std::exchange(other.journal_fd_, -1);
    journal_size_ = other.journal_size_;
    journal_broken_ = other.journal_broken_;
    changed_ = other.changed_;
    bytes_written_ = other.bytes_written_;
  }
  return *this;
}

// Closes without flushing: lines still queued are dropped.
RunIndex::~RunIndex() { close_journal(); }

void RunIndex::close_journal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
}

// Replaces any earlier entry and queues one journal line, for instance ["a/b.txt",10,20]. The line
// is queued even when the value is the same as before, and nothing reaches the disk until flush or
// finish.
void RunIndex::accepted(std::string_view key, IndexEntry entry) {
  entry.seen = true;
  auto found = index_.find(key);
  if (found == index_.end()) {
    index_.emplace(std::string(key), entry);
  } else {
    found->second = entry;
  }
  pending_.push_back('[');
  append_key(pending_, key);
  pending_.push_back(',');
  pending_ += std::to_string(entry.size);
  pending_.push_back(',');
  pending_ += std::to_string(entry.modified_ms);
  pending_ += "]\n";
  changed_ = true;
}

void RunIndex::deleted(std::string_view key) {
  auto found = index_.find(key);
  // An unknown key queues no line and gives finish no reason to write.
  if (found == index_.end()) return;
  index_.erase(found);
  pending_.push_back('[');
  append_key(pending_, key);
  pending_ += "]\n";
  changed_ = true;
}

// On failure the queued lines stay in memory, so a later flush tries the whole batch again.
std::expected<void, FileError> RunIndex::flush() {
  if (!index_path_ || pending_.empty()) return {};
  if (journal_broken_) return std::unexpected(FileError{FileError::Kind::Io, {}});
  if (journal_fd_ < 0) {
    const auto path = journal_path_of(*index_path_);
    // O_APPEND puts each write at the current end, also after the file has been cut; O_NOFOLLOW
    // refuses a symbolic link in the journal's place, and 0600 keeps the file to its owner.
    journal_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journal_fd_ < 0) return std::unexpected(FileError{FileError::Kind::Io, {errno, std::generic_category()}});
    // The journal may already have content, so the length to cut back to starts at its real end.
    const off_t end = ::lseek(journal_fd_, 0, SEEK_END);
    journal_size_ = end > 0 ? end : 0;
    sync_folder(index_path_->parent_path());
  }
  if (!write_all(journal_fd_, pending_) || ::fdatasync(journal_fd_) != 0) {
    // errno is saved first, since the ftruncate below may overwrite it.
    const std::error_code code(errno, std::generic_category());
    // A line may stand half-written: cut it off, or append nothing more after it.
    if (::ftruncate(journal_fd_, journal_size_) != 0) {
      journal_broken_ = true;
      close_journal();
    }
    return std::unexpected(FileError{FileError::Kind::Io, code});
  }
  // Moves only after a whole, synced append. At 200 with a batch of 60, success gives 260; a
  // failure after 25 bytes is cut back to 200.
  journal_size_ += static_cast<off_t>(pending_.size());
  bytes_written_ += pending_.size();
  pending_.clear();
  return {};
}

std::expected<void, FileError> RunIndex::finish() {
  close_journal();
  // The queued lines can go: index_ already holds their changes and is written whole below.
  pending_.clear();
  if (!index_path_ || !changed_) return {};
  const std::string text = backup_index_text(index_);
  AtomicWriteOptions options;
  options.sibling_extension = "json.tmp";
  auto written = write_file_atomic(*index_path_, text, options);
  // changed_ stays true and the journal is left in place, so a later finish can try again.
  if (!written) return written;
  bytes_written_ += text.size();
  remove_journal(*index_path_);
  changed_ = false;
  journal_broken_ = false;
  journal_size_ = 0;
  return {};
}

RunIndex open_run_index(const std::optional<std::filesystem::path>& index_path) {
  // With no path the run works in memory only: flush and finish then succeed without writing.
  if (!index_path) return {};
  RunIndex run(index_path, read_backup_index(*index_path));
  std::error_code error;
  // This has to come before the run's first append: replay stops at a torn line, so lines added
  // behind one would not be read.
  if (std::filesystem::exists(journal_path_of(*index_path), error)) {
    // What an interrupted run left: folded into the object before this run appends.
    (void)write_backup_index(*index_path, run.entries());
  }
  return run;
}

}  // namespace velmo::backup
