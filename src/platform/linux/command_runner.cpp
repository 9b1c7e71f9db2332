/*
 * Runs a program, captures its standard output up to a cap and holds it to a time limit. run()
 * opens a pipe, has SpawnSetup describe the child's surroundings, spawns it, reads until the
 * output ends and only then waits for the exit. One deadline covers both reading and waiting. When
 * either is cut short, kill_and_reap() ends the child so that no zombie stays behind. Failures up
 * to the spawn return the result with its default outcome.
 */
#include "platform/linux/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/linux/poll_deadline.h"

extern char** environ;

namespace velmo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Ties the spawn structures to a scope, so each early return in run() releases them. Copying is
// deleted because two copies would destroy the same structures.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input and error on /dev/null, standard output on `output_fd`, nothing else
  // inherited; signals at their defaults, in a process group of its own so a kill on
  // timeout reaches whatever it started too.
  bool prepare(int output_fd) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // File actions run in the order they are added: the output must be duplicated onto descriptor
    // 1 before closefrom closes the original. Process group 0 gives the child a group numbered
    // like its own pid, which kill_and_reap() relies on.
    return posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
           posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes_, &all) == 0 && posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
           posix_spawnattr_setflags(&attributes_,
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

void kill_and_reap(pid_t child) {
  // A negative pid addresses the whole group; the second call still reaches the child if the group
  // could not be signalled.
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

enum class ReadEnd { EndOfOutput, TimedOut, TooLarge };

ReadEnd read_output(int fd, std::string& output, std::size_t cap, Clock::time_point deadline) {
  char buffer[16384];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, poll_timeout_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::EndOfOutput;
    }
    if (ready == 0) {
      // Only the clock decides a timeout; a poll that returns early goes round again with a fresh
      // wait.
      if (Clock::now() >= deadline) return ReadEnd::TimedOut;
      continue;
    }
    // Never hold more than one byte past the cap.
    const std::size_t room = std::min(sizeof buffer, cap + 1 - output.size());
    // With a cap of 100 and 90 bytes held, room is 11: reading 11 gives 101 and TooLarge, while 10
    // followed by the end of output is accepted. The extra byte tells a full output from one that
    // is too long.
    const ssize_t n = read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::EndOfOutput;
    }
    if (n == 0) return ReadEnd::EndOfOutput;
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > cap) return ReadEnd::TooLarge;
  }
}

enum class WaitEnd { Ended, Lost, StillRunning };

// Waits for the child's end until the deadline.
WaitEnd wait_until(pid_t child, int& status, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return WaitEnd::Ended;
    // Reaped elsewhere (SIGCHLD ignored by someone): its status is lost.
    if (ended < 0 && errno != EINTR) return WaitEnd::Lost;
    if (Clock::now() >= deadline) return WaitEnd::StillRunning;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    // Polling backs off through 1, 2, 4, 8 and 16 ms to 20 ms, so short commands are noticed
    // quickly and long ones cost little.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

CommandResult LinuxCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                      const CommandOptions& options) const {
  CommandResult result;
  if (program.empty() || program.front() != '/') return result;

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray
  // write end there would delay the end of output.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  SpawnSetup setup;
  if (!setup.prepare(pipe_fds[1])) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return result;
  }

  std::vector<std::string> texts{program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once `texts` is complete, as growing the vector could move the
  // strings.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const Clock::time_point deadline = Clock::now() + options.time_limit;
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
  // The parent's write end must go before reading starts, or the pipe would never report its end.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return result;
  }

  const ReadEnd end = read_output(pipe_fds[0], result.standard_output, options.output_cap, deadline);
  close(pipe_fds[0]);
  if (end != ReadEnd::EndOfOutput) {
    kill_and_reap(child);
    result.outcome =
        end == ReadEnd::TimedOut ? CommandResult::Outcome::TimedOut : CommandResult::Outcome::OutputTooLarge;
    // Drops the extra byte that read_output() may hold past the cap.
    result.standard_output.resize(std::min(result.standard_output.size(), options.output_cap));
    return result;
  }

  int status = 0;
  // A child can close its output and keep running, so the end of output does not prove that it has
  // exited.
  const WaitEnd waited = wait_until(child, status, deadline);
  if (waited == WaitEnd::StillRunning) {
    kill_and_reap(child);
    result.outcome = CommandResult::Outcome::TimedOut;
    return result;
  }
  if (waited == WaitEnd::Ended && WIFSIGNALED(status)) {
    result.outcome = CommandResult::Outcome::Signalled;
    return result;
  }
  // A lost status reads as a failure.
  result.outcome = CommandResult::Outcome::Exited;
  // Real exit codes run from 0 to 255, so -1 cannot be confused with one.
  result.exit_status = waited == WaitEnd::Ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The shared runner is created on the first call, which the language makes thread-safe, and the
// reference stays valid until static objects are destroyed at exit.
const CommandRunner& command_runner() {
  static const LinuxCommandRunner runner;
  return runner;
}

}  // namespace velmo::platform
