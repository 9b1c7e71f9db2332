// Keeps one running copy of the program per user. A later start hands its command line
// and working folder to the running copy and ends.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_texts.h"  // instance_not_answering_text

namespace velmo::platform {

// Called in the running copy for every later start, on a thread of the single-instance
// service (not the main thread). `arguments` starts with the other copy's program path.
using SecondInstanceCallback = std::function<void(std::vector<std::string> arguments, std::string working_folder)>;

enum class InstanceClaim {
  Primary,     // this process is now the running copy; the callback will be called
  HandedOver,  // another copy runs and took our arguments: this process should end
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Becomes the running copy, or hands `arguments` and `working_folder` over to the one
  // that already runs. An error text when neither could be done: instance_not_answering_text
  // when another copy holds the instance and did not take the hand-over, else the reason
  // the claim could not be made.
  virtual std::expected<InstanceClaim, std::string> claim(const std::vector<std::string>& arguments,
                                                          const std::string& working_folder,
                                                          SecondInstanceCallback on_second_instance) = 0;
};

}  // namespace velmo::platform
