/*
 * Works out the per-user data folder from the environment, which is read anew at each call and not
 * cached. app_data_folder appends the bundle identifier to what app_data_root finds and passes its
 * error on unchanged; no folder is created here.
 */
#include "platform/linux/xdg_paths.h"

#include <cstdlib>
#include <optional>

#include "common/failure.h"
#include "build_config.h"

namespace velmo::platform {
namespace {

// An unset, empty or relative value counts as absent, so XDG_DATA_HOME=data falls through to HOME.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

XdgPaths::XdgPaths(std::string_view bundle_identifier) : bundle_identifier_(bundle_identifier) {}

std::expected<std::filesystem::path, std::string> XdgPaths::app_data_root() const {
  if (auto data_home = absolute_variable("XDG_DATA_HOME")) return *data_home;
  if (auto home = absolute_variable("HOME")) return *home / ".local" / "share";
  return Failure("unknown path (neither XDG_DATA_HOME nor HOME names an absolute folder)");
}

std::expected<std::filesystem::path, std::string> XdgPaths::app_data_folder() const {
  auto root = app_data_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return *root / bundle_identifier_;
}

std::shared_ptr<const Paths> make_system_paths() { return std::make_shared<XdgPaths>(build::bundle_identifier); }

}  // namespace velmo::platform
