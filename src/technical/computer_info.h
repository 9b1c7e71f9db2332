// The computer overview the page shows: name, system, processors, memory and the
// start-up volume, in one record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/json.h"
#include "platform/disk_inventory.h"
#include "platform/system_probe.h"

namespace velmo::core {
class App;
}

namespace velmo::technical {

struct ComputerInfo {
  std::string name;          // computer_name, or "Cet ordinateur"
  std::string os;            // the running system's name: "macOS", "Debian GNU/Linux"
  std::string architecture;  // the architecture this program is built for ("x86_64")
  std::uint32_t logical_processors = 1;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::uint64_t disk_total = 0;
  std::uint64_t disk_available = 0;
  std::string disk;  // the start-up volume's name
  bool operator==(const ComputerInfo&) const = default;
};

// The architecture this program is built for, as the system names it ("x86_64", "arm64").
std::string_view build_architecture();

// Errors: "Mémoire indisponible." (no memory figures), "Stockage indisponible." (nothing
// mounted at "/"). A name that cannot be read becomes "Cet ordinateur"; a processor count that
// cannot be read becomes 1.
std::expected<ComputerInfo, std::string> computer_info(const platform::SystemProbe& probe,
                                                       const platform::DiskInventory& inventory);
std::expected<ComputerInfo, std::string> computer_info(const core::App& app);

// {name, os, architecture, logicalProcessors, memoryTotal, memoryAvailable, diskTotal,
//  diskAvailable, disk}, in that order.
Json to_json(const ComputerInfo& info);

// The answer of the computer-information command: to_json(computer_info(app)).
std::expected<Json, std::string> computer_info_answer(const core::App& app);

}  // namespace velmo::technical
