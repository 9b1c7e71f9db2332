// Paths for tests: a fixed root folder (normally a test's temporary folder), the data folder
// being the bundle identifier's folder inside it; can be told to fail with a text.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "platform/paths.h"

namespace velmo::platform {

class FixedPaths final : public Paths {
 public:
  explicit FixedPaths(std::filesystem::path root, std::string_view bundle_identifier = build::bundle_identifier);
  std::expected<std::filesystem::path, std::string> app_data_folder() const override;
  std::expected<std::filesystem::path, std::string> app_data_root() const override;

  // nullopt resolves again.
  void fail_with(std::optional<std::string> text);

 private:
  std::filesystem::path root_;
  std::string bundle_identifier_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

}  // namespace velmo::platform
