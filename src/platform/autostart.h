// Launch at login: a per-user entry that starts the program when the user's session opens.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace velmo::platform {

struct AutostartSettings {
  std::string app_name;                // the entry's name, "Velmo Dudadu"
  std::vector<std::string> arguments;  // given to the program at login, {"--background"}
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  // Whether the program starts at login; an error text when that cannot be read.
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace velmo::platform
