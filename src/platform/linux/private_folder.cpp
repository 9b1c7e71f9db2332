/*
 * Makes sure a folder exists that belongs to this user and is closed to group and others, or
 * returns a text saying why not. Both functions go the same way: mkdir, then lstat on the entry
 * itself, then a narrowing of its mode. They part when something else stands in the way: one
 * refuses, the other moves it aside and starts afresh.
 */
#include "platform/linux/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/failure.h"
#include "common/clock.h"
#include "common/files.h"
#include "platform/platform_texts.h"

namespace velmo::platform {
namespace {

std::string folder_system_text(int code) { return std::strerror(code); }

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failure(std::string(runtime_folder_not_created_prefix) + folder_system_text(errno));
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0)
    return Failure(std::string(runtime_folder_unreadable_prefix) + folder_system_text(errno));
  if (!S_ISDIR(info.st_mode)) return Failure(runtime_folder_incorrect_text);
  if (info.st_uid != getuid()) return Failure(runtime_folder_foreign_text);
  // 077 picks the bits of group and others: a folder at 0755 leaves 055 and is narrowed, one at
  // 0700 leaves 0 and chmod is skipped.
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return Failure(std::string(runtime_folder_too_open_prefix) + folder_system_text(errno));
  }
  return {};
}

std::expected<void, std::string> ensure_renewable_private_folder(const std::filesystem::path& folder,
                                                                 std::string_view what) {
  const auto failure = [&](std::string_view reason) {
    return Failure(std::string(what) + folder.string() + " (" + std::string(reason) + ")");
  };
  if (folder.empty() || !folder.is_absolute()) return failure(folder_not_absolute_text);
  std::error_code error;
  // Missing parents get the default mode; the folder itself is left to mkdir below, which asks for
  // 0700 at once.
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return failure(error.message());
  struct stat info {};
  const bool present = lstat(folder.c_str(), &info) == 0;
  if (!present && errno != ENOENT) return failure(folder_system_text(errno));
  if (present && (!S_ISDIR(info.st_mode) || info.st_uid != getuid())) {
    // Nothing in these stores is the user's own work: what stood there is kept, untouched,
    // beside the fresh folder.
    if (!keep_damaged_entry_aside(folder, SystemClock::instance().now_ms())) return failure(folder_in_the_way_text);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failure(folder_system_text(errno));
  // Looked at again, since EEXIST above also covers an entry that appeared after the first look.
  if (lstat(folder.c_str(), &info) != 0) return failure(folder_system_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) return failure(folder_in_the_way_text);
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return failure(folder_system_text(errno));
  return {};
}

}  // namespace velmo::platform
