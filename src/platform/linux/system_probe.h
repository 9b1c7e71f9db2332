// The system probe of Linux: the same typed facts a Mac gives, read from Linux
// (/etc/machine-info and the host name, /proc, /sys, /etc/os-release, uname).
#pragma once

#include <filesystem>
#include <vector>

#include "platform/system_probe.h"

namespace velmo::platform {

class LinuxSystemProbe final : public SystemProbe {
 public:
  // `root` prefixes every file read ("/" on a real system; a test folder in tests).
  explicit LinuxSystemProbe(std::filesystem::path root = "/") : root_(std::move(root)) {}

  std::optional<std::string> computer_name() const override;
  std::optional<MemoryFigures> memory() const override;
  std::optional<std::uint32_t> online_processors() const override;
  std::optional<SystemVersion> system_version() const override;
  std::optional<RunningSystem> running_system() const override;
  std::optional<std::string> kernel_description() const override;
  std::optional<std::uint64_t> boot_time_seconds() const override;
  std::optional<std::string> processor_model() const override;
  std::optional<double> load_average() const override;
  std::optional<std::string> hardware_model() const override;
  std::optional<std::string> manufacturer() const override;
  std::optional<BatteryReading> battery() const override;
  std::optional<bool> firewall_enabled() const override;
  std::optional<std::string> serial_number() const override;

 private:
  std::filesystem::path file(std::string_view absolute) const;
  std::filesystem::path root_;
};

// The entries of `folder` in name order; empty when it cannot be listed.
std::vector<std::filesystem::path> sorted_folder_entries(const std::filesystem::path& folder);

}  // namespace velmo::platform
