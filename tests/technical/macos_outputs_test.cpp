// The readers on outputs recorded from macOS system programs (and damaged variants).
#include "technical/macos_outputs.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "technical/system_commands.h"

namespace velmo::technical::macos {
namespace {

using platform::BatteryReading;
using platform::MemoryFigures;
using platform::SystemVersion;

// Each count ends in a full stop, and the page size stands only in the heading. The memory test
// below adds the free, inactive and speculative pages, 12345 + 200000 + 10000 = 222345, so a
// change to one of those lines must be carried into its expected sum.
const char* const vm_stat_output =
    "Mach Virtual Memory Statistics: (page size of 4096 bytes)\n"
    "Pages free:                               12345.\n"
    "Pages active:                            700000.\n"
    "Pages inactive:                          200000.\n"
    "Pages speculative:                        10000.\n"
    "Pages throttled:                              0.\n"
    "Pages wired down:                        300000.\n"
    "Pages purgeable:                          20000.\n"
    "\"Translation faults\":                 123456789.\n"
    "Pages copy-on-write:                    1234567.\n"
    "Pages zero filled:                    987654321.\n"
    "Pages reactivated:                         1234.\n"
    "Pages purged:                              5678.\n"
    "File-backed pages:                       150000.\n"
    "Anonymous pages:                         800000.\n"
    "Pages stored in compressor:              100000.\n"
    "Pages occupied by compressor:             40000.\n"
    "Decompressions:                           12345.\n"
    "Compressions:                             23456.\n"
    "Pageins:                                  34567.\n"
    "Pageouts:                                     0.\n"
    "Swapins:                                      0.\n"
    "Swapouts:                                     0.";

// A missing label, an unreadable number and a true count of 0 all answer 0, so a caller cannot
// tell them apart.
TEST(VmStatValue, ReadsTheFirstLineThatBeginsWithTheLabel) {
  struct Case {
    const char* text;
    const char* label;
    std::uint64_t value;
  };
  // The label is matched as a prefix. A plus sign before the number and full stops or a carriage
  // return after it are tolerated, so "+88..." reads 88. 99999999999999999999 is above the 64-bit
  // maximum of 18446744073709551615 and answers 0, neither wrapped nor clamped.
  const std::vector<Case> cases = {
      {vm_stat_output, "Pages free", 12345},
      {vm_stat_output, "Pages inactive", 200000},
      {vm_stat_output, "Pages speculative", 10000},
      {vm_stat_output, "Pages purge", 20000},  // "Pages purgeable" comes first
      {vm_stat_output, "Pages missing", 0},
      {"Pages free:                      12345.", "Pages free", 12345},
      {"Pages free: 12345.\r\nPages inactive: 7.\r\n", "Pages inactive", 7},
      {"Pages free 12345", "Pages free", 0},    // no ":"
      {"Pages free: 12:34", "Pages free", 12},  // up to the next ":"
      {"Pages free: +88...", "Pages free", 88},
      {"Pages free: -5.", "Pages free", 0},
      {"Pages free: 99999999999999999999.", "Pages free", 0},
      {"Pages free: lots.", "Pages free", 0},
      {"Pages free: \nPages free: 5.", "Pages free", 0},  // only the first matching line counts
      {"  Pages free: 5.", "Pages free", 0},              // must begin the line
      {"", "Pages free", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vm_stat_value(c.text, c.label), c.value) << c.text << " / " << c.label;
}

// The total comes from the first text alone; the available bytes are three page counts times the
// page size in the second. An unreadable total or page size refuses the whole reading, while an
// unreadable count only adds nothing.
TEST(ReadMemory, CombinesMemsizeAndVmStat) {
  // (12345 + 200000 + 10000) pages of 4096 bytes.
  EXPECT_EQ(read_memory("17179869184", vm_stat_output), (MemoryFigures{17179869184u, 222345u * 4096u}));
  EXPECT_EQ(read_memory("+17179869184", vm_stat_output)->total_bytes, 17179869184u);

  // More free pages than memory: available is lowered to the total.
  EXPECT_EQ(read_memory("1000000", vm_stat_output), (MemoryFigures{1000000u, 1000000u}));
  // Page counts that overflow when multiplied still give the total, not a wrapped value.
  EXPECT_EQ(read_memory("8000", "Mach (page size of 18446744073709551615 bytes)\nPages free: 2."),
            (MemoryFigures{8000u, 8000u}));

  // No speculative line: those pages count as 0.
  EXPECT_EQ(read_memory("100000000",
                        "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
                        "Pages free: 100.\nPages inactive: 20."),
            (MemoryFigures{100000000u, 120u * 16384u}));
  // Unreadable page counts contribute 0 but do not fail.
  EXPECT_EQ(read_memory("100000000", "Mach (page size of 4096 bytes)\nPages free: many."),
            (MemoryFigures{100000000u, 0u}));

  // The whole text must be one unsigned number: a unit or trailing word refuses it, as does a
  // minus sign. 184467440737095516160 is ten times 2^64, so it does not fit.
  for (const char* memsize : {"", "16 GB", "17179869184 bytes", "-1", "184467440737095516160", "unknown oid"}) {
    EXPECT_EQ(read_memory(memsize, vm_stat_output), std::nullopt) << memsize;
  }
  // Without a page size the counts cannot become bytes, so there is no answer. The size must be
  // plain digits, not "4k", and must stand on the first line: the last text has a valid one on its
  // second line and is still refused.
  for (const char* vm_stat : {"", "Mach Virtual Memory Statistics:\nPages free: 5.", "(page size of  bytes)",
                              "(page size of 4k bytes)", "Pages free: 5.\n(page size of 4096 bytes)"}) {
    EXPECT_EQ(read_memory("17179869184", vm_stat), std::nullopt) << vm_stat;
  }
}

// Only the major number is required. A later part that is absent or not a number reads as 0 and
// keeps its place, so "14.beta.3" still has patch 3; a fourth part is dropped.
TEST(ReadProductVersion, ReadsMajorMinorPatch) {
  EXPECT_EQ(read_product_version("14"), (SystemVersion{14, 0, 0}));
  EXPECT_EQ(read_product_version("13.6.1"), (SystemVersion{13, 6, 1}));
  EXPECT_EQ(read_product_version("14.2"), (SystemVersion{14, 2, 0}));
  EXPECT_EQ(read_product_version("10.15.7.9"), (SystemVersion{10, 15, 7}));
  EXPECT_EQ(read_product_version("14.beta.3"), (SystemVersion{14, 0, 3}));
  EXPECT_EQ(read_product_version("+14.+1"), (SystemVersion{14, 1, 0}));
  // Each of these fails on the major number. 4294967296 is 2^32, one more than 32 bits can hold.
  for (const char* bad : {"x.1", "", ".1", "-14", "4294967296.1", "14a"}) {
    EXPECT_EQ(read_product_version(bad), std::nullopt) << bad;
  }
}

TEST(ReadBootTime, TakesTheSecondsAfterSec) {
  EXPECT_EQ(read_boot_time("{ sec = 1700000000, usec = 123456 } Tue Nov 14 22:13:20 2023"), 1700000000u);
  EXPECT_EQ(read_boot_time("{ sec = 1000, usec = 0 } Thu Jan  1 00:16:40 1970"), 1000u);
  // "usec = 5" itself contains "sec = 5", so a reader that went on searching after the empty first
  // value would wrongly answer 5 for the third text.
  for (const char* bad :
       {"", "{ seconds: 5 }", "{ sec = , usec = 5 }", "{ sec = x1 }", "{ sec = 99999999999999999999, usec = 0 }"}) {
    EXPECT_EQ(read_boot_time(bad), std::nullopt) << bad;
  }
}

// The braces may touch the number or be absent, and only the first average is used.
TEST(ReadLoadAverage, ReadsTheFirstAverageWithEitherDecimalMark) {
  EXPECT_DOUBLE_EQ(*read_load_average("{ 2,50 1,00 0,50 }"), 2.5);
  EXPECT_DOUBLE_EQ(*read_load_average("{ 1.25 1.00 0.50 }"), 1.25);
  EXPECT_DOUBLE_EQ(*read_load_average("{9.00 1.00 1.00}"), 9.0);
  EXPECT_DOUBLE_EQ(*read_load_average("+0.5"), 0.5);
  // "nan" is accepted as a number, so callers can receive NaN. It is tested with isnan because NaN
  // compares unequal even to itself.
  EXPECT_TRUE(std::isnan(*read_load_average("{ nan 1 1 }")));
  // "1,2,3" is a single word with two decimal marks, hence no number, and only one sign may come
  // before the digits.
  for (const char* bad : {"{ }", "{}", "", "{ abc 1 1 }", "{ 1,2,3 }", "{ +-1 }"}) {
    EXPECT_EQ(read_load_average(bad), std::nullopt) << bad;
  }
}

TEST(ReadBattery, ReadsTheInternalBatteryLine) {
  struct Case {
    const char* output;
    std::optional<BatteryReading> reading;
  };
  // The reading holds the percentage, whether it is charging and whether mains power is in use.
  // The last follows the "drawing from" line, not the state: "discharging" under 'AC Power' still
  // gives true. "discharging" and "not charging" both contain "charging" yet must read as false,
  // so a plain search for that word would break these rows. A percentage above 100 is refused
  // rather than lowered.
  const std::vector<Case> cases = {
      {"Now drawing from 'Battery Power'\n"
       " -InternalBattery-0 (id=4653155)\t87%; discharging; 4:21 remaining present: true",
       BatteryReading{87, false, false}},
      {"Now drawing from 'AC Power'\n"
       " -InternalBattery-0 (id=4653155)\t100%; charged; 0:00 remaining present: true",
       BatteryReading{100, false, true}},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t55%; charging; 1:10 remaining present: true",
       BatteryReading{55, true, true}},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t99%; finishing charge; 0:05 remaining",
       BatteryReading{99, true, true}},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t55%; AC attached; not charging present: true",
       BatteryReading{55, false, true}},
      {"Now drawing from 'AC Power'\r\n -InternalBattery-0 (id=1)\t0%; discharging\r\n",
       BatteryReading{0, false, true}},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t105%; discharging", std::nullopt},
      {"Now drawing from 'AC Power'", std::nullopt},  // a desktop Mac
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\tunknown; charging", std::nullopt},
      {"-InternalBattery-0 999999999999999999999%; charging", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_battery(c.output), c.reading) << c.output;
}

// The number decides, not the wording: "Firewall is enabled." without a state has no answer. 1 and
// 2 both count as on, 0 as off, and 3 is refused.
TEST(ReadFirewallState, ReadsTheStateNumber) {
  EXPECT_EQ(read_firewall_state("Firewall is enabled. (State = 1)"), true);
  EXPECT_EQ(read_firewall_state("Firewall is blocking all non-essential incoming connections. (State = 2)"), true);
  // An empty optional is not equal to false, so this passes only when the state was really read.
  EXPECT_EQ(read_firewall_state("Firewall is disabled. (State = 0)"), false);
  for (const char* bad : {"Firewall is enabled.", "(State = )", "(State = 3)", "", "State = "}) {
    EXPECT_EQ(read_firewall_state(bad), std::nullopt) << bad;
  }
}

// Puts the tested line between two others that hold quoted values. A reader that ignored the key,
// or ran past the line's end looking for a closing quote, would pick up the text of a neighbour.
std::string ioreg_with(const std::string& serial_line) {
  return "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000210, registered, matched, active, busy 0>\n"
         "    {\n"
         "      \"IOPlatformUUID\" = \"12345678-ABCD-1234-ABCD-1234567890AB\"\n" +
         serial_line +
         "\n"
         "      \"manufacturer\" = <\"Apple Inc.\">\n"
         "    }";
}

TEST(ReadSerialNumber, ReadsTheQuotedValueAndRefusesPlaceholders) {
  struct Case {
    std::string line;
    std::optional<std::string> serial;
  };
  // The value is cleaned before it is judged: tabs go, outer spaces are trimmed and at most 64
  // characters stay. Placeholders match in either case, and zeros with only dots or spaces among
  // them count as one, but "000-000" is kept. The last five rows break the expected form: no
  // quotes, no closing quote, no "=", or an unquoted key.
  const std::vector<Case> cases = {
      {"      \"IOPlatformSerialNumber\" = \"C02XYZ123ABC\"", "C02XYZ123ABC"},
      {"\t\"IOPlatformSerialNumber\"=\"  C02\tXYZ  \"", "C02XYZ"},
      {"      \"IOPlatformSerialNumber\" = \"000-000\"", "000-000"},
      {"      \"IOPlatformSerialNumber\" = \"" + std::string(80, 'A') + "\"", std::string(64, 'A')},
      {"      \"IOPlatformSerialNumber\" = \"Not Available\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"0\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"000 000\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"0.0\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"...\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"SYSTEM SERIAL NUMBER\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"N/A\"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = C02XYZ123ABC", std::nullopt},
      {"      \"IOPlatformSerialNumber\" = \"", std::nullopt},
      {"      \"IOPlatformSerialNumber\" \"C02XYZ123ABC\"", std::nullopt},
      {"      IOPlatformSerialNumber = \"C02XYZ123ABC\"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_serial_number(ioreg_with(c.line)), c.serial) << c.line;

  // Only the first line with the key is considered.
  EXPECT_EQ(read_serial_number("  \"IOPlatformSerialNumber\" = \"0\"\n  \"IOPlatformSerialNumber\" = \"C02\""),
            std::nullopt);
  EXPECT_EQ(read_serial_number(""), std::nullopt);
}

}  // namespace
}  // namespace velmo::technical::macos
