// The shared probes on a Mac's recorded program outputs, through a fake command runner.
#include "technical/system_commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/command_runner.h"
#include "platform/fake/system_probe.h"
#include "technical/macos_probe.h"

namespace velmo::technical {
namespace {

using platform::CommandResult;
using platform::FakeCommandRunner;

const std::vector<std::string> scutil_arguments = {"--get", "ComputerName"};

TEST(RunCommandOnRecordedResults, AnswersTrimmedOutputOfASuccessfulRun) {
  FakeCommandRunner runner;
  runner.answer_output("/usr/sbin/sysctl", {"-n", "hw.model"}, "\n  MacBookPro18,3 \n");
  runner.answer_output("/usr/bin/blank", {}, " \t\n\xE2\x80\x83");
  runner.answer_output("/usr/bin/bytes", {}, "caf\xE9\n");
  runner.answer_status("/usr/bin/failing", {}, 1, "printed anyway");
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
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    runner.answer_output("/usr/sbin/scutil", scutil_arguments, c.output);
    EXPECT_EQ(computer_name(MacCommandProbe(runner)), c.name) << c.output;
  }

  FakeCommandRunner unnamed;  // scutil fails when no name is set
  unnamed.answer_status("/usr/sbin/scutil", scutil_arguments, 1, "ComputerName: not set\n");
  EXPECT_EQ(computer_name(MacCommandProbe(unnamed)), std::nullopt);
}

const char* const vm_stat_output =
    "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n"
    "Pages free:                               10000.\n"
    "Pages active:                            700000.\n"
    "Pages inactive:                          200000.\n"
    "Pages speculative:                        40000.\n"
    "Pages wired down:                        300000.";

TEST(MemoryInfo, ReadsSysctlThenVmStat) {
  FakeCommandRunner runner;
  runner.answer_output("/usr/sbin/sysctl", {"-n", "hw.memsize"}, "17179869184\n");
  runner.answer_output("/usr/bin/vm_stat", {}, vm_stat_output);
  EXPECT_EQ(memory_info(MacCommandProbe(runner)), (MemoryInfo{17179869184u, 250000u * 4096u}));
  EXPECT_EQ(runner.calls(), (std::vector<FakeCommandRunner::Call>{{"/usr/sbin/sysctl", {"-n", "hw.memsize"}},
                                                                  {"/usr/bin/vm_stat", {}}}));
}

TEST(MemoryInfo, FailsWithoutReadableFigures) {
  struct Case {
    std::optional<std::string> memsize;
    std::optional<std::string> vm_stat;
  };
  const std::vector<Case> cases = {
      {std::nullopt, vm_stat_output},
      {"16 GB", vm_stat_output},
      {"17179869184", std::nullopt},
      {"17179869184", "Mach Virtual Memory Statistics:\nPages free: 5."},
  };
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    if (c.memsize) runner.answer_output("/usr/sbin/sysctl", {"-n", "hw.memsize"}, *c.memsize);
    if (c.vm_stat) runner.answer_output("/usr/bin/vm_stat", {}, *c.vm_stat);
    EXPECT_EQ(memory_info(MacCommandProbe(runner)), std::nullopt) << c.memsize.value_or("-");
  }

  // vm_stat is not run when the total cannot be read.
  FakeCommandRunner runner;
  runner.answer_output("/usr/bin/vm_stat", {}, vm_stat_output);
  EXPECT_EQ(memory_info(MacCommandProbe(runner)), std::nullopt);
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST(MemoryInfo, NeverAnswersMoreAvailableThanInstalled) {
  platform::FakeSystemProbe probe;
  probe.memory_figures = MemoryInfo{1000, 5000};
  EXPECT_EQ(memory_info(probe), (MemoryInfo{1000, 1000}));
}

TEST(MacCommandProbe, ReadsEachFactFromItsProgram) {
  FakeCommandRunner runner;
  runner.answer_output("/usr/bin/sw_vers", {"-productVersion"}, "14.2.1\n");
  runner.answer_output("/usr/bin/uname", {"-sr"}, "Darwin 23.2.0\n");
  runner.answer_output("/usr/sbin/sysctl", {"-n", "kern.boottime"},
                       "{ sec = 1700000000, usec = 5 } Tue Nov 14 22:13:20 2023\n");
  runner.answer_output("/usr/sbin/sysctl", {"-n", "machdep.cpu.brand_string"}, "Intel(R) Core(TM) i7-9750H\n");
  runner.answer_output("/usr/sbin/sysctl", {"-n", "vm.loadavg"}, "{ 2,50 1,00 0,50 }\n");
  runner.answer_output("/usr/sbin/sysctl", {"-n", "hw.model"}, "MacBookPro16,1\n");
  runner.answer_output("/usr/bin/pmset", {"-g", "batt"},
                       "Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t55%; charging; 1:10 remaining\n");
  runner.answer_output("/usr/libexec/ApplicationFirewall/socketfilterfw", {"--getglobalstate"},
                       "Firewall is enabled. (State = 1)\n");
  runner.answer_output("/usr/sbin/ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"},
                       "+-o Mac\n  {\n    \"IOPlatformSerialNumber\" = \"C02XYZ123ABC\"\n  }\n");
  const MacCommandProbe probe(runner);
  EXPECT_EQ(probe.system_version(), (platform::SystemVersion{14, 2, 1}));
  EXPECT_EQ(probe.kernel_description(), "Darwin 23.2.0");
  EXPECT_EQ(probe.boot_time_seconds(), 1700000000u);
  EXPECT_EQ(probe.processor_model(), "Intel(R) Core(TM) i7-9750H");
  EXPECT_DOUBLE_EQ(probe.load_average().value_or(-1), 2.5);
  EXPECT_EQ(probe.hardware_model(), "MacBookPro16,1");
  EXPECT_EQ(probe.manufacturer(), "Apple");
  EXPECT_EQ(probe.battery(), (platform::BatteryReading{55, true, true}));
  EXPECT_EQ(probe.firewall_enabled(), true);
  EXPECT_EQ(serial_number(probe), "C02XYZ123ABC");
  EXPECT_GE(probe.online_processors().value_or(0), 1u);

  const FakeCommandRunner nothing_recorded;
  const MacCommandProbe silent(nothing_recorded);
  EXPECT_EQ(silent.system_version(), std::nullopt);
  EXPECT_EQ(silent.boot_time_seconds(), std::nullopt);
  EXPECT_EQ(silent.battery(), std::nullopt);
  EXPECT_EQ(silent.firewall_enabled(), std::nullopt);
  EXPECT_EQ(serial_number(silent), std::nullopt);
}

TEST(SerialNumber, RefusesPlaceholdersFromAnySource) {
  platform::FakeSystemProbe probe;
  for (const char* placeholder : {"System Serial Number", "0", "  ", "None", "n/a", "\x01"}) {
    probe.serial = placeholder;
    EXPECT_EQ(serial_number(probe), std::nullopt) << placeholder;
  }
  probe.serial = " VMware-56 4d\n";
  EXPECT_EQ(serial_number(probe), "VMware-56 4d");
  probe.serial = "To be filled by O.E.M.";  // not one of the known placeholders
  EXPECT_EQ(serial_number(probe), "To be filled by O.E.M.");
}

}  // namespace
}  // namespace velmo::technical
