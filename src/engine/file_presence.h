// "Exists" as the agent's files mean it: the file's metadata can be read. A file that
// cannot be examined counts as absent.
#pragma once

#include <filesystem>
#include <system_error>

namespace velmo::engine {

inline bool file_present(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace velmo::engine
