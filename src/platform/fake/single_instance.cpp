/*
 * Answers instance claims from a test's script, and plays later starts back through the callback
 * that a successful claim stored.
 */
#include "platform/fake/single_instance.h"

namespace velmo::platform {

std::expected<InstanceClaim, std::string> FakeSingleInstance::claim(const std::vector<std::string>& arguments,
                                                                    const std::string&,
                                                                    SecondInstanceCallback on_second_instance) {
  std::lock_guard hold(mutex_);
  claimed_with.push_back(arguments);
  // A scripted answer returns before the callback is stored, so later starts still go to an
  // earlier claim's callback, if there is one.
  if (next_claim) return *next_claim;
  callback_ = std::move(on_second_instance);
  return InstanceClaim::Primary;
}

bool FakeSingleInstance::deliver_second_instance(std::vector<std::string> arguments, std::string working_folder) {
  SecondInstanceCallback callback;
  {
    std::lock_guard hold(mutex_);
    callback = callback_;
  }
  if (!callback) return false;
  callback(std::move(arguments), std::move(working_folder));
  return true;
}

}  // namespace velmo::platform
