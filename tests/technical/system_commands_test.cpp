// The shared probes: recorded program results through a fake command runner, and the
// cleaning of what a system probe answers.
#include "technical/system_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/command_runner.h"
#include "platform/fake/system_probe.h"

namespace velmo::technical {
namespace {

using platform::CommandResult;
using platform::FakeCommandRunner;

TEST(RunCommandOnRecordedResults, AnswersTrimmedOutputOfASuccessfulRun) {
  FakeCommandRunner runner;
  runner.answer_output("/usr/sbin/sysctl", {"-n", "hw.model"}, "\n  MacBookPro18,3 \n");
  // The last three bytes are U+2003, a Unicode space. It is trimmed like the ASCII ones, and
  // output with nothing left answers nullopt, not an empty string.
  runner.answer_output("/usr/bin/blank", {}, " \t\n\xE2\x80\x83");
  // A lone E9 byte is not valid UTF-8, so it comes back as the replacement character U+FFFD, bytes
  // EF BF BD.
  runner.answer_output("/usr/bin/bytes", {}, "caf\xE9\n");
  // What a program printed is discarded when its exit status is not 0.
  runner.answer_status("/usr/bin/failing", {}, 1, "printed anyway");
  // A run that timed out or died of a signal gives no answer either, so partial output is never
  // taken for a whole one.
  CommandResult killed;
  killed.outcome = CommandResult::Outcome::TimedOut;
  killed.standard_output = "partial";
  runner.answer("/usr/bin/slow", {}, killed);
  CommandResult signalled;
  signalled.outcome = CommandResult::Outcome::Signalled;
  signalled.standard_output = "partial";
  runner.answer("/usr/bin/crashing", {}, signalled);

  EXPECT_EQ(run_command(runner, "/usr/sbin/sysctl", {"-n", "hw.model"}), "MacBookPro18,3");
  EXPECT_EQ(run_command(runner, "/usr/bin/blank", {}), std::nullopt);
  EXPECT_EQ(run_command(runner, "/usr/bin/bytes", {}), "caf\xEF\xBF\xBD");
  EXPECT_EQ(run_command(runner, "/usr/bin/failing", {}), std::nullopt);
  EXPECT_EQ(run_command(runner, "/usr/bin/slow", {}), std::nullopt);
  EXPECT_EQ(run_command(runner, "/usr/bin/crashing", {}), std::nullopt);
  EXPECT_EQ(run_command(runner, "/usr/bin/missing", {}), std::nullopt);
  // Arguments must match exactly.
  EXPECT_EQ(run_command(runner, "/usr/sbin/sysctl", {"-n", "hw.memsize"}), std::nullopt);
}

TEST(ComputerName, DropsControlCharactersAndKeepsOneHundredCharacters) {
  struct Case {
    std::string output;
    std::optional<std::string> name;
  };
  // The limit counts characters, not bytes: 120 "é" take 240 bytes and are cut to 100, which take
  // 200. C2 85 and C2 9F are two-byte control characters and must go whole, since dropping one
  // byte would leave invalid UTF-8. A name with nothing left after cleaning becomes nullopt.
  const std::vector<Case> cases = {
      {"MacBook Pro de Zoé\n", "MacBook Pro de Zoé"},
      {"Mac\tde\nZoé", "MacdeZoé"},
      {"Mac\x7F\xC2\x85\xC2\x9F!", "Mac!"},
      {std::string(150, 'a'), std::string(100, 'a')},
      {std::string(60, 'a') + std::string(60, 'b') + "\t", std::string(60, 'a') + std::string(40, 'b')},
      {[] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "é";
         return s;
       }()},
      {"\x01\x02\x03", std::nullopt},
      {"   ", std::nullopt},
  };
  platform::FakeSystemProbe probe;
  for (const Case& c : cases) {
    probe.name = c.output;
    EXPECT_EQ(computer_name(probe), c.name) << c.output;
  }

  probe.name = std::nullopt;  // the system names none
  EXPECT_EQ(computer_name(probe), std::nullopt);
}

// A probe may report inconsistent figures; 5000 available of 1000 installed is lowered to 1000.
TEST(MemoryInfo, NeverAnswersMoreAvailableThanInstalled) {
  platform::FakeSystemProbe probe;
  probe.memory_figures = MemoryInfo{1000, 5000};
  EXPECT_EQ(memory_info(probe), (MemoryInfo{1000, 1000}));
}

// The same cleaning and refusals as for the macOS reader apply here to whatever the probe answers.
TEST(SerialNumber, RefusesPlaceholdersFromAnySource) {
  platform::FakeSystemProbe probe;
  // "\x01" is refused because nothing remains once control characters are dropped.
  for (const char* placeholder : {"System Serial Number", "0", "  ", "None", "n/a", "\x01", "Not Available", "000 000",
                                  "0.0", "...", "", "N/A", "UNKNOWN"}) {
    probe.serial = placeholder;
    EXPECT_EQ(serial_number(probe), std::nullopt) << placeholder;
  }
  // Only the outer white space goes; the inner space belongs to the number.
  probe.serial = " VMware-56 4d\n";
  EXPECT_EQ(serial_number(probe), "VMware-56 4d");
  probe.serial = "  C02\tXYZ  ";
  EXPECT_EQ(serial_number(probe), "C02XYZ");
  probe.serial = "000-000";  // zeros and a dash: a number all the same
  EXPECT_EQ(serial_number(probe), "000-000");
  probe.serial = std::string(80, 'A');
  EXPECT_EQ(serial_number(probe), std::string(64, 'A'));
  probe.serial = "To be filled by O.E.M.";  // not one of the known placeholders
  EXPECT_EQ(serial_number(probe), "To be filled by O.E.M.");
}

}  // namespace
}  // namespace velmo::technical
