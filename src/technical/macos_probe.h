// The system probe of a Mac: each fact read from a macOS system program through a
// command runner (so every probe is bounded by the runner's time limit).
#pragma once

#include "platform/command_runner.h"
#include "platform/system_probe.h"

namespace velmo::technical {

class MacCommandProbe final : public platform::SystemProbe {
 public:
  // `runner` must outlive the probe.
  explicit MacCommandProbe(const platform::CommandRunner& runner) : runner_(runner) {}

  std::optional<std::string> computer_name() const override;
  std::optional<platform::MemoryFigures> memory() const override;
  std::optional<std::uint32_t> online_processors() const override;
  std::optional<platform::SystemVersion> system_version() const override;
  std::optional<platform::RunningSystem> running_system() const override;
  std::optional<std::string> kernel_description() const override;
  std::optional<std::uint64_t> boot_time_seconds() const override;
  std::optional<std::string> processor_model() const override;
  std::optional<double> load_average() const override;
  std::optional<std::string> hardware_model() const override;
  std::optional<std::string> manufacturer() const override;
  std::optional<platform::BatteryReading> battery() const override;
  std::optional<bool> firewall_enabled() const override;
  std::optional<std::string> serial_number() const override;

 private:
  const platform::CommandRunner& runner_;
};

}  // namespace velmo::technical
