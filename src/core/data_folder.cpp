#include "core/data_folder.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include "common/failure.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p with the given bits for the last folder; parents get 0777 (narrowed by the
// file-creation mask). An existing folder, even one made meanwhile by another thread, is
// success; anything else standing there is the system's "exists" error.
std::error_code make_folder(const std::filesystem::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  std::error_code failure = last_error();
  if (failure == std::errc::file_exists) return is_folder(folder) ? std::error_code{} : failure;
  if (failure != std::errc::no_such_file_or_directory) return failure;
  const std::filesystem::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return failure;
  if (std::error_code parent_failure = make_folder(parent, 0777)) return parent_failure;
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  failure = last_error();
  if (failure == std::errc::file_exists && is_folder(folder)) return {};
  return failure;
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_folder(const platform::Paths& paths) {
  auto folder = paths.app_data_folder();
  if (!folder) return Failure(std::string(data_folder_unresolved_prefix) + folder.error());
  // The folder holds the journal, the notices and the health records: owner only.
  if (const std::error_code failure = create_private_folder(*folder)) {
    return Failure(std::string(data_folder_not_created_prefix) + failure.message());
  }
  return std::move(*folder);
}

std::error_code create_private_folder(const std::filesystem::path& folder) {
  if (std::error_code failure = make_folder(folder, 0700)) return failure;
  // A folder made earlier with wider bits (by an older build, another program or by hand)
  // is narrowed: the state files in it are the user's alone. One the system refuses to
  // change stays usable as it is.
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    [[maybe_unused]] const int narrowed = ::chmod(folder.c_str(), info.st_mode & 07700);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> app_data_folder(const App& app) {
  const platform::Paths* paths = app.find<platform::Paths>();
  if (paths == nullptr) return Failure(std::string(data_folder_unresolved_prefix) + "no path resolver");
  return app_data_folder(*paths);
}

}  // namespace velmo::core
