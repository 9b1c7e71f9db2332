// State-file helpers: one way to replace a file whole (write a sibling, flush it to disk,
// rename it over the old one), one way to read a file with a size cap and one way to keep
// a damaged file aside. None of them blocks on what stands at a state file's path (a named
// pipe, a device): anything but a regular file is refused. Callers turn the FileError into
// their own French text.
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
// max_bytes + 1 is read). Anything else at the path (a folder, a named pipe, a device) is
// an Io error, found without opening it for reading or waiting on it.
std::expected<std::string, FileError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

// Writes a file in place (create or truncate), for the few files that are not replaced whole.
// Never through a symbolic link, and only into a regular file.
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

// The name a damaged entry is kept under: "<stem>.damaged-<ms><extension>" beside it, e.g.
// "agent-local-stop.damaged-1700000000000.json" for "agent-local-stop.json".
std::filesystem::path damaged_entry_path(const std::filesystem::path& path, std::uint64_t ms);

// Moves whatever stands at `path` (a file that cannot be read, a folder or a link in a
// file's place) out of the way under damaged_entry_path(path, now_ms), or the first later
// millisecond whose name is free: an existing entry is never replaced, also on file systems
// that cannot refuse a rename over one (NFS, CIFS). The new path, or none when the entry
// stays where it is.
std::optional<std::filesystem::path> keep_damaged_entry_aside(const std::filesystem::path& path, std::uint64_t now_ms);

}  // namespace velmo
