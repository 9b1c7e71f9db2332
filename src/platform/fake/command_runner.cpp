/*
 * Plays system programs from a table of recorded results: the answer functions fill it, and run
 * looks each call up by program and arguments and logs it. One mutex guards both the table and the
 * log, so recording and running may happen on different threads.
 */
#include "platform/fake/command_runner.h"

namespace velmo::platform {

void FakeCommandRunner::answer(std::string program, std::vector<std::string> arguments, CommandResult result) {
  std::lock_guard lock(mutex_);
  Call call{std::move(program), std::move(arguments)};
  // Replacing in place keeps one entry per call, so the first match in run is also the latest
  // record.
  for (auto& [known, known_result] : answers_) {
    if (known == call) {
      known_result = std::move(result);
      return;
    }
  }
  answers_.emplace_back(std::move(call), std::move(result));
}

void FakeCommandRunner::answer_output(std::string program, std::vector<std::string> arguments, std::string output) {
  answer_status(std::move(program), std::move(arguments), 0, std::move(output));
}

void FakeCommandRunner::answer_status(std::string program, std::vector<std::string> arguments, int status,
                                      std::string output) {
  CommandResult result;
  result.outcome = CommandResult::Outcome::Exited;
  result.exit_status = status;
  result.standard_output = std::move(output);
  answer(std::move(program), std::move(arguments), std::move(result));
}

CommandResult FakeCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                     const CommandOptions& options) const {
  std::lock_guard lock(mutex_);
  Call call{program, arguments};
  // Logged before the lookup, so a call without a record shows up too.
  calls_.push_back(call);
  for (const auto& [known, result] : answers_) {
    if (known != call) continue;
    // Output exactly at the cap passes: with a cap of 4, "abcd" comes back whole, while "abcde"
    // becomes OutputTooLarge holding "abcd".
    if (result.standard_output.size() <= options.output_cap) return result;
    CommandResult too_large;
    too_large.outcome = CommandResult::Outcome::OutputTooLarge;
    too_large.standard_output = result.standard_output.substr(0, options.output_cap);
    return too_large;
  }
  return CommandResult{};
}

std::vector<FakeCommandRunner::Call> FakeCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace velmo::platform
