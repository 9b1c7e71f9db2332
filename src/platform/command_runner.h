// Runs a system program directly (never through a shell) and takes what it prints on its
// standard output, within a time limit and an output cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmo::platform {

struct CommandOptions {
  // Past this the program is killed and reaped; the run counts as TimedOut.
  std::chrono::milliseconds time_limit{5000};
  // More standard output than this kills the program; the run counts as OutputTooLarge.
  std::size_t output_cap = std::size_t{1} << 20;
};

struct CommandResult {
  enum class Outcome {
    Exited,          // ended by itself; exit_status holds its status
    Signalled,       // ended by a signal it did not ask for from us
    TimedOut,        // still running at the time limit: killed
    OutputTooLarge,  // printed more than the cap: killed
    NotStarted,      // could not be started (missing program, not executable, no resources)
  };
  Outcome outcome = Outcome::NotStarted;
  int exit_status = -1;         // meaningful only for Exited
  std::string standard_output;  // raw bytes, never more than the cap

  bool succeeded() const { return outcome == Outcome::Exited && exit_status == 0; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Starts `program` (an absolute path) with `arguments` (not counting the program name),
  // an empty standard input, standard error discarded and no other descriptor inherited;
  // waits for it to end within options.time_limit. No child is left behind on any path.
  // Safe to call from several threads at once.
  virtual CommandResult run(const std::string& program, const std::vector<std::string>& arguments,
                            const CommandOptions& options) const = 0;
};

// The runner of this build's platform (stateless, lives for the whole process).
const CommandRunner& command_runner();

}  // namespace velmo::platform
