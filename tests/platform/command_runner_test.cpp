/*
 * Runs real programs through LinuxCommandRunner and checks how each run is classified and what
 * output is kept. The cases go from normal exits to signals, time limits, programs that cannot
 * start and output past the cap. Many of them end by asking whether this process still has a
 * child; that question covers the whole process, so a child left behind by one test can also fail
 * a later one. The last test goes through technical::run_command, which reduces a run to trimmed
 * text or nothing.
 */
#include "platform/linux/command_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "technical/system_commands.h"

namespace velmo::platform {
namespace {

using Outcome = CommandResult::Outcome;
using namespace std::chrono_literals;

// The programs below would run for 30 s: ending well before shows they were killed at
// their limit, with room for a machine that is busy with other work.
constexpr auto killed_within = 20s;

// True when this process has no child left, running or unreaped.
bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The text sent to standard error must not appear, and the output is kept as written: the inner
// newline stays and none is added after the last word.
TEST(CommandRunner, CapturesStandardOutputOnly) {
  const CommandResult result =
      LinuxCommandRunner().run("/bin/sh", {"-c", "echo out; echo err >&2; printf 'a b'"}, CommandOptions{});
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.standard_output, "out\na b");
  EXPECT_TRUE(no_child_left());
}

// A shell would expand the variable and the star and split at the semicolon. Here echo receives
// three arguments unchanged and joins them with spaces.
TEST(CommandRunner, PassesArgumentsWithoutAShell) {
  const CommandResult result = LinuxCommandRunner().run("/bin/echo", {"$HOME", "a;b", "*"}, CommandOptions{});
  EXPECT_EQ(result.standard_output, "$HOME a;b *\n");
}

TEST(CommandRunner, StandardInputIsEmpty) {
  // cat waits for its input: with an inherited terminal or pipe it would hang.
  // A cat left waiting would be killed at the limit and not succeed.
  const CommandResult result = LinuxCommandRunner().run("/bin/cat", {}, CommandOptions{.time_limit = 20s});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.standard_output, "");
}

// A program that ends by itself counts as Exited whatever its status; only succeeded also requires
// status 0.
TEST(CommandRunner, ReportsAFailureStatus) {
  const CommandResult result = LinuxCommandRunner().run("/bin/sh", {"-c", "echo partial; exit 3"}, CommandOptions{});
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_FALSE(result.succeeded());
  EXPECT_TRUE(no_child_left());
}

TEST(CommandRunner, ReportsAnEndBySignal) {
  // The shell replaces $$ with its own process id, so it sends the signal to itself and ends
  // without an exit status.
  const CommandResult result = LinuxCommandRunner().run("/bin/sh", {"-c", "kill -TERM $$"}, CommandOptions{});
  EXPECT_EQ(result.outcome, Outcome::Signalled);
  EXPECT_FALSE(result.succeeded());
}

// The runner ends the program with a signal, but the outcome must be TimedOut rather than
// Signalled. The lower bound on the elapsed time shows that the program was not cut short before
// its limit.
TEST(CommandRunner, KillsAndReapsAProgramPastItsLimit) {
  const auto started = std::chrono::steady_clock::now();
  const CommandResult result = LinuxCommandRunner().run("/bin/sleep", {"30"}, CommandOptions{.time_limit = 300ms});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_FALSE(result.succeeded());
  EXPECT_GE(elapsed, 300ms);
  // Well short of the program's 30 s: it was killed, however busy the machine is.
  EXPECT_LT(elapsed, killed_within);
  EXPECT_TRUE(no_child_left());
}

// Checks the default both as a value and in effect, so this test takes at least five seconds.
TEST(CommandRunner, TheDefaultLimitIsFiveSeconds) {
  EXPECT_EQ(CommandOptions{}.time_limit, 5s);
  const auto started = std::chrono::steady_clock::now();
  const CommandResult result = LinuxCommandRunner().run("/bin/sleep", {"30"}, CommandOptions{});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, killed_within);
  EXPECT_TRUE(no_child_left());
}

TEST(CommandRunner, AProgramThatLeavesAHelperHoldingItsOutputTimesOut) {
  // The shell exits at once, but the background sleep keeps the output open; the
  // whole process group is killed at the limit.
  const auto started = std::chrono::steady_clock::now();
  const CommandResult result =
      LinuxCommandRunner().run("/bin/sh", {"-c", "sleep 30 & echo started"}, CommandOptions{.time_limit = 300ms});
  // The run is over only when the output is closed too, so the shell's early exit does not make
  // this a success.
  EXPECT_EQ(result.outcome, Outcome::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, killed_within);
  // This covers the shell only: the sleep is the shell's child, not this process's, so waitpid
  // cannot report it.
  EXPECT_TRUE(no_child_left());
}

TEST(CommandRunner, MissingOrRelativeProgramsDoNotStart) {
  // In turn: a missing file, a name without a path, an empty name, a file that is not executable
  // and a folder. None may be reported as a program that ran and failed.
  for (const char* program : {"/nonexistent/velmo-probe", "sh", "", "/etc/hostname", "/tmp"}) {
    SCOPED_TRACE(program);
    const CommandResult result = LinuxCommandRunner().run(program, {}, CommandOptions{});
    EXPECT_EQ(result.outcome, Outcome::NotStarted);
    EXPECT_FALSE(result.succeeded());
  }
  EXPECT_TRUE(no_child_left());
}

// The cap is inclusive: 1000 bytes pass and 1001 do not. As the bytes are all zero, the size check
// also shows that the output is not cut at a null character.
TEST(CommandRunner, OutputAtTheCapIsKeptAndPastItRefused) {
  const CommandOptions options{.time_limit = 5s, .output_cap = 1000};
  const CommandResult at_cap = LinuxCommandRunner().run("/usr/bin/head", {"-c", "1000", "/dev/zero"}, options);
  EXPECT_TRUE(at_cap.succeeded());
  EXPECT_EQ(at_cap.standard_output.size(), 1000u);

  const CommandResult past_cap = LinuxCommandRunner().run("/usr/bin/head", {"-c", "1001", "/dev/zero"}, options);
  EXPECT_EQ(past_cap.outcome, Outcome::OutputTooLarge);
  EXPECT_FALSE(past_cap.succeeded());
  EXPECT_LE(past_cap.standard_output.size(), 1000u);
  EXPECT_TRUE(no_child_left());
}

TEST(CommandRunner, EndlessOutputIsCutAtTheDefaultCap) {
  const auto started = std::chrono::steady_clock::now();
  const CommandResult result = LinuxCommandRunner().run("/usr/bin/yes", {}, CommandOptions{});
  EXPECT_EQ(result.outcome, Outcome::OutputTooLarge);
  // The output kept is filled exactly to the default cap, 1048576 bytes.
  EXPECT_EQ(result.standard_output.size(), std::size_t{1} << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - started, killed_within);
  EXPECT_TRUE(no_child_left());
}

TEST(CommandRunner, OtherDescriptorsAreNotInherited) {
  // Without that flag a descriptor survives exec by default, so it stays closed in the child only
  // if the runner sees to it.
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  const std::string path = "/proc/self/fd/" + std::to_string(leaked);
  // In the child, /proc/self is the child itself, so test looks at its own descriptors. Status 1
  // means that the path does not exist there.
  const CommandResult result = LinuxCommandRunner().run("/usr/bin/test", {"-e", path}, CommandOptions{});
  // Closed only after the run, since the descriptor has to be open while the child starts.
  close(leaked);
  EXPECT_EQ(result.outcome, Outcome::Exited);
  EXPECT_EQ(result.exit_status, 1) << "descriptor " << leaked << " reached the child";
}

// Output that is blank after trimming, a failure status and a program that cannot start all give
// the same empty answer.
TEST(RunCommand, TrimsTheRealProgramsOutput) {
  EXPECT_EQ(technical::run_command("/bin/echo", {"  Velmo  "}), "Velmo");
  EXPECT_EQ(technical::run_command("/bin/echo", {"   "}), std::nullopt);
  EXPECT_EQ(technical::run_command("/bin/false", {}), std::nullopt);
  EXPECT_EQ(technical::run_command("/nonexistent/velmo-probe", {}), std::nullopt);
}

}  // namespace
}  // namespace velmo::platform
