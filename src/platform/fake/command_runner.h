// A command runner for tests: answers recorded results per program and arguments, and
// keeps the calls it was asked. Anything not recorded counts as a missing program.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_runner.h"

namespace velmo::platform {

class FakeCommandRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    bool operator==(const Call&) const = default;
  };

  // Records `result` for `program` with exactly `arguments` (a later record replaces it).
  void answer(std::string program, std::vector<std::string> arguments, CommandResult result);
  // Shorthand: the program exits with status 0 after printing `output`.
  void answer_output(std::string program, std::vector<std::string> arguments, std::string output);
  // Shorthand: the program exits with `status` after printing `output`.
  void answer_status(std::string program, std::vector<std::string> arguments, int status, std::string output = {});

  CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                    const CommandOptions& options) const override;

  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Call, CommandResult>> answers_;
  mutable std::vector<Call> calls_;
};

}  // namespace velmo::platform
