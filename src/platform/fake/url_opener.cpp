/*
 * Records the addresses that pass is_openable_url() instead of opening them; a refused address or
 * a scripted failure leaves the record unchanged.
 */
#include "platform/fake/url_opener.h"

#include "common/failure.h"
#include "platform/platform_texts.h"

namespace velmo::platform {

std::expected<void, std::string> FakeUrlOpener::open(std::string_view url) {
  if (!is_openable_url(url)) return Failure(address_incorrect_text);
  std::lock_guard hold(mutex_);
  if (fail) return Failure(no_application_for_address_text);
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> FakeUrlOpener::opened() const {
  std::lock_guard hold(mutex_);
  return opened_;
}

}  // namespace velmo::platform
