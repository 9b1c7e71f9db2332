// Opens an address with the user's default application (browser, mail client, dialler).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmo::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // The address must begin with a scheme ("https:", "mailto:", ...). Callable from any
  // thread; the address is handed over as one argument, never through a shell.
  virtual std::expected<void, std::string> open(std::string_view url) = 0;
};

// True when `url` starts with a URL scheme followed by ":" and holds no control character,
// so that no launcher can read it as an option or split it.
bool is_openable_url(std::string_view url);

}  // namespace velmo::platform
