// Opens addresses with the desktop's default handler: GIO first, "xdg-open" (started with
// an argument vector, never a shell) when GIO finds no handler.
#pragma once

#include "platform/url_opener.h"

namespace velmo::platform {

class DesktopUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override;
};

}  // namespace velmo::platform
