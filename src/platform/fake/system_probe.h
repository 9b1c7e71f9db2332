// A system probe for tests: every fact is a public field, nothing by default.
#pragma once

#include <string>

#include "platform/system_probe.h"

namespace velmo::platform {

// Each field backs the override that returns a copy of it, so a test sets the facts first and a
// field left unset reads as nullopt. There is no lock: a field must not be changed while another
// thread is reading it.
class FakeSystemProbe final : public SystemProbe {
 public:
  std::optional<std::string> name;
  std::optional<MemoryFigures> memory_figures;
  std::optional<std::uint32_t> processors;
  // Feeds two answers: system_version() returns it as it is, and running_system() builds its text
  // from it while `system` is unset.
  std::optional<SystemVersion> version;
  // Unset, a fake with a version stands for a Mac: "macOS" and "macOS major.minor.patch".
  std::optional<RunningSystem> system;
  std::optional<std::string> kernel;
  std::optional<std::uint64_t> boot_time;
  std::optional<std::string> processor;
  std::optional<double> load;
  std::optional<std::string> model;
  std::optional<std::string> maker;
  std::optional<BatteryReading> battery_reading;
  std::optional<bool> firewall;
  std::optional<std::string> serial;

  std::optional<std::string> computer_name() const override { return name; }
  std::optional<MemoryFigures> memory() const override { return memory_figures; }
  std::optional<std::uint32_t> online_processors() const override { return processors; }
  std::optional<SystemVersion> system_version() const override { return version; }
  std::optional<RunningSystem> running_system() const override {
    // An explicit `system` wins over the version, and with neither set the empty optional is
    // returned. With only a version of 14, 2, 1 the line below answers "macOS" and "macOS 14.2.1".
    if (system || !version) return system;
    return RunningSystem{"macOS", "macOS " + std::to_string(version->major) + "." + std::to_string(version->minor) +
                                      "." + std::to_string(version->patch)};
  }
  std::optional<std::string> kernel_description() const override { return kernel; }
  std::optional<std::uint64_t> boot_time_seconds() const override { return boot_time; }
  std::optional<std::string> processor_model() const override { return processor; }
  std::optional<double> load_average() const override { return load; }
  std::optional<std::string> hardware_model() const override { return model; }
  std::optional<std::string> manufacturer() const override { return maker; }
  std::optional<BatteryReading> battery() const override { return battery_reading; }
  std::optional<bool> firewall_enabled() const override { return firewall; }
  std::optional<std::string> serial_number() const override { return serial; }
};

}  // namespace velmo::platform
