// Paths on Linux: $XDG_DATA_HOME, or else $HOME/.local/share, as the data root; the data
// folder is the bundle identifier's folder inside it.
#pragma once

#include <string>
#include <string_view>

#include "platform/paths.h"

namespace velmo::platform {

class XdgPaths final : public Paths {
 public:
  explicit XdgPaths(std::string_view bundle_identifier);
  std::expected<std::filesystem::path, std::string> app_data_folder() const override;
  std::expected<std::filesystem::path, std::string> app_data_root() const override;

 private:
  std::string bundle_identifier_;
};

}  // namespace velmo::platform
