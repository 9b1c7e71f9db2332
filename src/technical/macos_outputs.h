// Readers of the macOS system programs' outputs, as pure functions of the text that
// run_command gives (already decoded and trimmed). Each answers nothing when the output
// does not hold the fact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_probe.h"

namespace velmo::technical::macos {

// Program paths and arguments of the probes.
inline constexpr std::string_view scutil = "/usr/sbin/scutil";
inline constexpr std::string_view sysctl = "/usr/sbin/sysctl";
inline constexpr std::string_view vm_stat = "/usr/bin/vm_stat";
inline constexpr std::string_view sw_vers = "/usr/bin/sw_vers";
inline constexpr std::string_view pmset = "/usr/bin/pmset";
inline constexpr std::string_view socketfilterfw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
inline constexpr std::string_view ioreg = "/usr/sbin/ioreg";
inline constexpr std::string_view uname = "/usr/bin/uname";

// "sysctl -n hw.memsize": the whole output is one unsigned decimal.
std::optional<std::uint64_t> read_memsize(std::string_view output);

// "vm_stat": the page size of its first line ("... (page size of 4096 bytes)").
std::optional<std::uint64_t> read_vm_stat_page_size(std::string_view output);

// Both outputs together: total = memsize, available = page size × (free + inactive +
// speculative pages), lowered to the total.
std::optional<platform::MemoryFigures> read_memory(std::string_view memsize_output, std::string_view vm_stat_output);

// "sw_vers -productVersion": "14", "13.6.1", "14.2" → major.minor.patch.
std::optional<platform::SystemVersion> read_product_version(std::string_view output);

// "sysctl -n kern.boottime": "{ sec = 1700000000, usec = 0 } Tue Nov 14 ..." → seconds.
std::optional<std::uint64_t> read_boot_time(std::string_view output);

// "sysctl -n vm.loadavg": "{ 2,50 1,00 0,50 }" or "{ 1.25 1.00 0.50 }" → first average.
std::optional<double> read_load_average(std::string_view output);

// "pmset -g batt": the internal battery's line.
std::optional<platform::BatteryReading> read_battery(std::string_view output);

// "socketfilterfw --getglobalstate": "... (State = 1)".
std::optional<bool> read_firewall_state(std::string_view output);

// "ioreg -rd1 -c IOPlatformExpertDevice": the "IOPlatformSerialNumber" line's value.
std::optional<std::string> read_serial_number(std::string_view output);

// A serial number's value with control characters dropped and white space trimmed;
// nothing for placeholders (no letter or digit, only spaces/periods/zeros, "0", "n/a",
// "none", "unknown", "not available", "system serial number" in any case); else at most
// 64 characters. Shared by every source of serial numbers.
std::optional<std::string> clean_serial_number(std::string_view value);

}  // namespace velmo::technical::macos
