// State-file helpers: one way to replace a file whole (write a sibling, flush it to disk,
// rename it over the old one) and one way to read a file with a size cap. Callers turn the
// FileError into their own French text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmo {

struct FileError {
  enum class Kind { NotFound, TooLarge, Io };
  Kind kind = Kind::Io;
  std::error_code code;         // the system's error, when there is one
  std::string message() const;  // the system's text (for details after a colon)
};

struct AtomicWriteOptions {
  // The sibling's name: the target with its extension replaced by this one (a name without
  // extension gets it added), e.g. "pending" gives "dudadu-preferences.pending".
  std::string sibling_extension = "pending";
  // Permission bits of the new file (narrowed by the process's file-creation mask).
  std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Refuse bodies larger than this before touching the disk.
  std::optional<std::size_t> max_bytes;
};

// The sibling path that write_file_atomic uses for `target`.
std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view extension);

// Writes `bytes` to the sibling, fsyncs it, renames it over `target` and fsyncs the folder.
// On failure the sibling is removed and `target` is left as it was.
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                 const AtomicWriteOptions& options = {});

// Reads a whole regular file; TooLarge when it holds more than `max_bytes` (nothing beyond
// max_bytes + 1 is read).
std::expected<std::string, FileError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

// Writes a file in place (create or truncate), for the few files that are not replaced whole.
std::expected<void, FileError> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

enum class PrivateWrite { Written, NotOpened, Failed };
// Writes `bytes` to a file that is owner-only (0600) from its creation, flushed to disk,
// never through a symbolic link. `exclusive` refuses a file that exists already (NotOpened:
// nothing was created); otherwise an existing file is truncated. Failed: the file exists
// and may hold part of the bytes.
PrivateWrite write_private_file(const std::filesystem::path& path, std::string_view bytes, bool exclusive);

// Writes every byte to an open descriptor, retrying after interrupted and short writes;
// false at the first other error.
bool write_all(int fd, std::string_view bytes);

// Flushes a folder's entries to disk (after a rename in it); failures are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace velmo
