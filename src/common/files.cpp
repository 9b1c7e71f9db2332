#include "common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

FileError io_error(std::error_code code) { return FileError{FileError::Kind::Io, code}; }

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
  const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(options.mode));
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code code = last_error();
    return std::unexpected(FileError{
        code == std::errc::no_such_file_or_directory ? FileError::Kind::NotFound : FileError::Kind::Io, code});
  }
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  if (!stated || !S_ISREG(info.st_mode)) {
    // errno speaks only for a failed fstat; after a successful one it is left over from
    // some earlier call.
    const std::error_code code = !stated                 ? last_error()
                                 : S_ISDIR(info.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                                         : std::make_error_code(std::errc::invalid_argument);
    ::close(fd);
    return std::unexpected(io_error(code));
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(last_error()));
  const bool written = write_all(fd, bytes);
  const std::error_code code = written ? std::error_code{} : last_error();
  if (::close(fd) != 0 && written) return std::unexpected(io_error(last_error()));
  if (!written) return std::unexpected(io_error(code));
  return {};
}

PrivateWrite write_private_file(const std::filesystem::path& path, std::string_view bytes, bool exclusive) {
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), mode, 0600);
  if (fd < 0) return PrivateWrite::NotOpened;
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  return written && closed ? PrivateWrite::Written : PrivateWrite::Failed;
}

}  // namespace velmo
