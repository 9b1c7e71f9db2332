// Typed facts about this computer that the probes read from the system. Every reader
// answers nothing when the fact cannot be read, and never says why: callers pick their
// own fallback. Readers are bounded (no unbounded wait) and callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmo::platform {

struct MemoryFigures {
  std::uint64_t total_bytes = 0;      // installed memory
  std::uint64_t available_bytes = 0;  // available memory, never more than total_bytes
  bool operator==(const MemoryFigures&) const = default;
};

struct SystemVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  bool operator==(const SystemVersion&) const = default;
};

// The running system as it names itself: its name ("macOS", "Debian GNU/Linux") and that
// name with its version ("macOS 14.2.0", "Debian GNU/Linux 12").
struct RunningSystem {
  std::string name;
  std::string release;
  bool operator==(const RunningSystem&) const = default;
};

struct BatteryReading {
  std::uint8_t charge_percent = 0;  // 0..100
  bool charging = false;            // charging or finishing its charge
  bool on_ac = false;               // the computer draws from mains power
  bool operator==(const BatteryReading&) const = default;
};

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;

  // The computer's name as the system gives it, trimmed, not empty. Not yet cleaned of
  // control characters nor shortened: technical::computer_name does that for every source.
  virtual std::optional<std::string> computer_name() const = 0;
  // Installed and available memory.
  virtual std::optional<MemoryFigures> memory() const = 0;
  // Logical processors online; nothing when the system fails or answers 0.
  virtual std::optional<std::uint32_t> online_processors() const = 0;
  // The operating system's product version (major.minor.patch, missing parts 0); nothing
  // when its first number cannot be read.
  virtual std::optional<SystemVersion> system_version() const = 0;
  // The running system's name and release; nothing when the system does not say.
  virtual std::optional<RunningSystem> running_system() const = 0;
  // What `uname -sr` prints: kernel name, a blank, kernel release.
  virtual std::optional<std::string> kernel_description() const = 0;
  // When the system started, in whole seconds since the Unix epoch.
  virtual std::optional<std::uint64_t> boot_time_seconds() const = 0;
  // The processor's brand text, trimmed, not empty (not shortened).
  virtual std::optional<std::string> processor_model() const = 0;
  // The one-minute load average (runnable threads, not a percentage).
  virtual std::optional<double> load_average() const = 0;
  // The hardware model identifier, trimmed, not empty (not shortened).
  virtual std::optional<std::string> hardware_model() const = 0;
  // The computer's maker as the system names it, trimmed, not empty (not shortened).
  virtual std::optional<std::string> manufacturer() const = 0;
  // The internal battery; nothing on a computer without one.
  virtual std::optional<BatteryReading> battery() const = 0;
  // Whether the system firewall filters incoming connections; nothing when it cannot be
  // read without administrator rights.
  virtual std::optional<bool> firewall_enabled() const = 0;
  // The hardware serial number as the system gives it. Placeholders ("0", "None",
  // "System Serial Number", ...) are refused by technical::serial_number for every source.
  virtual std::optional<std::string> serial_number() const = 0;
};

// The probe of this build's platform (stateless, lives for the whole process).
const SystemProbe& system_probe();

}  // namespace velmo::platform
