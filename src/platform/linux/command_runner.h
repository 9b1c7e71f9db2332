// The command runner of Linux: posix_spawn with a pipe for standard output, /dev/null for
// standard input and error, every other descriptor closed in the child.
#pragma once

#include "platform/command_runner.h"

namespace velmo::platform {

class LinuxCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                    const CommandOptions& options) const override;
};

}  // namespace velmo::platform
