#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

FileError io_error(std::error_code code) { return FileError{FileError::Kind::Io, code}; }

// What a state file that is not a regular file is told apart by.
std::error_code not_regular_error(mode_t mode) {
  return S_ISDIR(mode) ? std::make_error_code(std::errc::is_a_directory)
                       : std::make_error_code(std::errc::invalid_argument);
}

// None for an open regular file; errno speaks only for a failed fstat (after a successful
// one it is left over from some earlier call).
std::error_code regular_file_error(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return not_regular_error(info.st_mode);
  return {};
}

enum class AsideMove { Done, NameTaken, Failed };

// Renames `from` to `to` unless something already has that name. Where the file system
// cannot be asked to refuse (renameat2 answers EINVAL on NFS and CIFS), a second name made
// with link() is refused over an existing entry as well; an entry that cannot be linked (a
// folder, or a file system without links) is renamed to the name once it is seen free.
AsideMove move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return AsideMove::Done;
  if (errno == EEXIST) return AsideMove::NameTaken;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return AsideMove::Failed;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
    if (::unlink(from.c_str()) == 0) return AsideMove::Done;
    ::unlink(to.c_str());
    return AsideMove::Failed;
  }
  if (errno == EEXIST) return AsideMove::NameTaken;
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return AsideMove::NameTaken;
  if (errno != ENOENT) return AsideMove::Failed;
  return ::rename(from.c_str(), to.c_str()) == 0 ? AsideMove::Done : AsideMove::Failed;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string FileError::message() const {
  if (code) return code.message();
  switch (kind) {
    case Kind::NotFound:
      return "No such file or directory";
    case Kind::TooLarge:
      return "File too large";
    case Kind::Io:
      break;
  }
  return "Input/output error";
}

std::filesystem::path damaged_entry_path(const std::filesystem::path& path, std::uint64_t ms) {
  const std::filesystem::path name = path.filename();
  return path.parent_path() / (name.stem().string() + ".damaged-" + std::to_string(ms) + name.extension().string());
}

std::optional<std::filesystem::path> keep_damaged_entry_aside(const std::filesystem::path& path, std::uint64_t now_ms) {
  for (std::uint64_t attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path aside = damaged_entry_path(path, now_ms + attempt);
    switch (move_without_replacing(path, aside)) {
      case AsideMove::Done:
        sync_folder(path.parent_path());
        return aside;
      case AsideMove::NameTaken:
        continue;
      case AsideMove::Failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::filesystem::path sibling_path(const std::filesystem::path& target, std::string_view extension) {
  std::filesystem::path sibling = target;
  sibling.replace_extension(std::string(extension));
  return sibling;
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                 const AtomicWriteOptions& options) {
  if (options.max_bytes && bytes.size() > *options.max_bytes) {
    return std::unexpected(FileError{FileError::Kind::TooLarge, {}});
  }
  const std::filesystem::path sibling = sibling_path(target, options.sibling_extension);
  // A sibling left behind by an interrupted write would keep its old permission bits.
  ::unlink(sibling.c_str());
  const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                        static_cast<mode_t>(options.mode));
  if (fd < 0) return std::unexpected(io_error(last_error()));
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const std::error_code write_code = written ? std::error_code{} : last_error();
  if (::close(fd) != 0 && written) {
    const std::error_code close_code = last_error();
    ::unlink(sibling.c_str());
    return std::unexpected(io_error(close_code));
  }
  if (!written) {
    ::unlink(sibling.c_str());
    return std::unexpected(io_error(write_code));
  }
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    const std::error_code rename_code = last_error();
    ::unlink(sibling.c_str());
    return std::unexpected(io_error(rename_code));
  }
  sync_folder(target.parent_path());
  return {};
}

std::expected<std::string, FileError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  // The type is known before the open, so a device is never opened; a pipe swapped in
  // between is opened without waiting for a writer and refused by the fstat below.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const std::error_code code = last_error();
    return std::unexpected(FileError{
        code == std::errc::no_such_file_or_directory ? FileError::Kind::NotFound : FileError::Kind::Io, code});
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(io_error(not_regular_error(info.st_mode)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const std::error_code code = last_error();
    return std::unexpected(FileError{
        code == std::errc::no_such_file_or_directory ? FileError::Kind::NotFound : FileError::Kind::Io, code});
  }
  if (const std::error_code refused = regular_file_error(fd)) {
    ::close(fd);
    return std::unexpected(io_error(refused));
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    // One byte past the cap is enough to know the file is too large.
    const std::size_t left = max_bytes - std::min(max_bytes, out.size());
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer - 1, left) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code code = last_error();
      ::close(fd);
      return std::unexpected(io_error(code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return std::unexpected(FileError{FileError::Kind::TooLarge, {}});
    }
  }
  ::close(fd);
  return out;
}

std::expected<void, FileError> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // Truncated only once it is known to be a regular file of its own.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(io_error(last_error()));
  if (const std::error_code refused = regular_file_error(fd)) {
    ::close(fd);
    return std::unexpected(io_error(refused));
  }
  const bool written = ::ftruncate(fd, 0) == 0 && write_all(fd, bytes);
  const std::error_code code = written ? std::error_code{} : last_error();
  if (::close(fd) != 0 && written) return std::unexpected(io_error(last_error()));
  if (!written) return std::unexpected(io_error(code));
  return {};
}

PrivateWrite write_private_file(const std::filesystem::path& path, std::string_view bytes, bool exclusive) {
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (exclusive ? O_EXCL : 0);
  const int fd = ::open(path.c_str(), mode, 0600);
  if (fd < 0) return PrivateWrite::NotOpened;
  if (regular_file_error(fd)) {
    ::close(fd);
    return PrivateWrite::NotOpened;
  }
  const bool written = (exclusive || ::ftruncate(fd, 0) == 0) && write_all(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return written && closed ? PrivateWrite::Written : PrivateWrite::Failed;
}

}  // namespace velmo
