// URL opening for tests: keeps the addresses instead of opening them.
#pragma once

#include <mutex>
#include <vector>

#include "platform/url_opener.h"

namespace velmo::platform {

class FakeUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override;
  std::vector<std::string> opened() const;

  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace velmo::platform
