// Single instance for tests: always the running copy; a test plays later starts through
// `deliver_second_instance`.
#pragma once

#include <mutex>
#include <optional>

#include "platform/single_instance.h"

namespace velmo::platform {

class FakeSingleInstance final : public SingleInstance {
 public:
  std::expected<InstanceClaim, std::string> claim(const std::vector<std::string>& arguments,
                                                  const std::string& working_folder,
                                                  SecondInstanceCallback on_second_instance) override;

  // Plays a later start handing over its command line; false before any claim.
  bool deliver_second_instance(std::vector<std::string> arguments, std::string working_folder);

  // When set, claims answer this instead of becoming the running copy.
  std::optional<std::expected<InstanceClaim, std::string>> next_claim;
  std::vector<std::vector<std::string>> claimed_with;

 private:
  std::mutex mutex_;
  SecondInstanceCallback callback_;
};

}  // namespace velmo::platform
