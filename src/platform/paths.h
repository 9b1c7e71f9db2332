// The framework's path resolver: where the per-user application data lives. Both answers
// are computed afresh on each call (the environment is read every time); the error is the
// resolver's own text, which callers put after their French prefix.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace velmo::platform {

class Paths {
 public:
  virtual ~Paths() = default;

  // The application's own data folder: the folder named after the bundle identifier inside
  // app_data_root(). Not created here.
  virtual std::expected<std::filesystem::path, std::string> app_data_folder() const = 0;
  // The per-user folder that holds the data folders of all applications.
  virtual std::expected<std::filesystem::path, std::string> app_data_root() const = 0;
};

// The resolver of the platform the program runs on (usable before any App exists, e.g. by
// the crash-log hook).
std::shared_ptr<const Paths> make_system_paths();

}  // namespace velmo::platform
