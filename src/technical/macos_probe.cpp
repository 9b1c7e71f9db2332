/*
 * Answers the questions of platform::SystemProbe on a Mac, mostly by running a system program
 * through the runner and passing its text to the matching reader in the macos namespace. Facts
 * that are plain text, such as the model or the kernel description, are returned as run_command()
 * gives them. A failed or blank run becomes nullopt, as does text its reader cannot use. The
 * object holds only a reference to the runner, so nothing is remembered and each question runs its
 * program anew.
 */
#include "technical/macos_probe.h"

#include <unistd.h>

#include "technical/macos_outputs.h"
#include "technical/system_commands.h"

namespace velmo::technical {
namespace {

// "-n" leaves out the variable's name, so the output is the bare value that read_memsize() and the
// plain-text answers need.
std::optional<std::string> sysctl_value(const platform::CommandRunner& runner, const char* name) {
  return run_command(runner, std::string(macos::sysctl), {"-n", name});
}

}  // namespace

std::optional<std::string> MacCommandProbe::computer_name() const {
  return run_command(runner_, std::string(macos::scutil), {"--get", "ComputerName"});
}

std::optional<platform::MemoryFigures> MacCommandProbe::memory() const {
  const std::optional<std::string> memsize = sysctl_value(runner_, "hw.memsize");
  // The total is tried before vm_stat is started, so an unreadable one does not cost a second
  // process. read_memory() parses the same text again.
  if (!memsize || !macos::read_memsize(*memsize)) return std::nullopt;
  const std::optional<std::string> vm_stat = run_command(runner_, std::string(macos::vm_stat), {});
  if (!vm_stat) return std::nullopt;
  return macos::read_memory(*memsize, *vm_stat);
}

std::optional<std::uint32_t> MacCommandProbe::online_processors() const {
  // sysconf gives -1 on failure, which the cast below would turn into 4294967295.
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

std::optional<platform::SystemVersion> MacCommandProbe::system_version() const {
  const std::optional<std::string> output = run_command(runner_, std::string(macos::sw_vers), {"-productVersion"});
  if (!output) return std::nullopt;
  return macos::read_product_version(*output);
}

std::optional<platform::RunningSystem> MacCommandProbe::running_system() const {
  // Builds on system_version(), so missing minor and patch numbers appear as zeros: "14.2" becomes
  // "macOS 14.2.0".
  const std::optional<platform::SystemVersion> version = system_version();
  if (!version) return std::nullopt;
  return platform::RunningSystem{"macOS", "macOS " + std::to_string(version->major) + "." +
                                              std::to_string(version->minor) + "." + std::to_string(version->patch)};
}

std::optional<std::string> MacCommandProbe::kernel_description() const {
  // "-sr" asks for the kernel's name and release only, on one line.
  return run_command(runner_, std::string(macos::uname), {"-sr"});
}

std::optional<std::uint64_t> MacCommandProbe::boot_time_seconds() const {
  // The value is a point in time, in seconds since the Unix epoch, not the time the system has
  // been up.
  const std::optional<std::string> output = sysctl_value(runner_, "kern.boottime");
  if (!output) return std::nullopt;
  return macos::read_boot_time(*output);
}

std::optional<std::string> MacCommandProbe::processor_model() const {
  return sysctl_value(runner_, "machdep.cpu.brand_string");
}

std::optional<double> MacCommandProbe::load_average() const {
  const std::optional<std::string> output = sysctl_value(runner_, "vm.loadavg");
  if (!output) return std::nullopt;
  return macos::read_load_average(*output);
}

std::optional<std::string> MacCommandProbe::hardware_model() const { return sysctl_value(runner_, "hw.model"); }

// Every Mac is made by Apple; no program needs to be asked.
std::optional<std::string> MacCommandProbe::manufacturer() const { return "Apple"; }

std::optional<platform::BatteryReading> MacCommandProbe::battery() const {
  const std::optional<std::string> output = run_command(runner_, std::string(macos::pmset), {"-g", "batt"});
  if (!output) return std::nullopt;
  return macos::read_battery(*output);
}

// An empty answer means the state is unknown and must not be read as "off", which is false.
std::optional<bool> MacCommandProbe::firewall_enabled() const {
  const std::optional<std::string> output =
      run_command(runner_, std::string(macos::socketfilterfw), {"--getglobalstate"});
  if (!output) return std::nullopt;
  return macos::read_firewall_state(*output);
}

std::optional<std::string> MacCommandProbe::serial_number() const {
  // "-c" selects the class, "-r" makes its objects the roots of the output and "-d1" limits the
  // depth, which keeps the text short. The reader already refuses placeholders.
  const std::optional<std::string> output =
      run_command(runner_, std::string(macos::ioreg), {"-rd1", "-c", "IOPlatformExpertDevice"});
  if (!output) return std::nullopt;
  return macos::read_serial_number(*output);
}

}  // namespace velmo::technical
