/*
 * Gathers one record about the computer from a system probe and the mounted volumes, then turns it
 * into JSON for the page. Memory and the start-up volume are required, and a lack of either ends
 * the call with an error text; the name, system and processor count fall back to defaults instead.
 */
#include "technical/computer_info.h"

#include "common/failure.h"
#include "core/app.h"
#include "technical/disks.h"
#include "technical/system_commands.h"
#include "technical/technical_texts.h"

namespace velmo::technical {

// Settled at compile time, so it describes the build and not the processor found at run time.
std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::expected<ComputerInfo, std::string> computer_info(const platform::SystemProbe& probe,
                                                       const platform::DiskInventory& inventory) {
  const std::optional<MemoryInfo> memory = memory_info(probe);
  if (!memory) return Failure(memory_unavailable_text);
  const std::vector<MountedVolume> volumes = list_disks(inventory);
  // The pointer is borrowed, so the list stays in a named local until the volume's fields have
  // been copied into the record.
  const MountedVolume* startup = startup_volume(volumes);
  if (startup == nullptr) return Failure(storage_unavailable_text);

  ComputerInfo info;
  info.name = computer_name(probe).value_or(std::string(unnamed_computer_text));
  info.os = running_system(probe).value_or(platform::RunningSystem{"macOS", "macOS"}).name;
  info.architecture = std::string(build_architecture());
  info.logical_processors = probe.online_processors().value_or(1);
  // value_or replaces only a missing count. A count that was read as 0 is raised here, so the
  // record holds at least 1.
  if (info.logical_processors == 0) info.logical_processors = 1;
  info.memory_total = memory->total_bytes;
  info.memory_available = memory->available_bytes;
  info.disk_total = startup->total_bytes;
  info.disk_available = startup->available_bytes;
  info.disk = startup->name;
  return info;
}

std::expected<ComputerInfo, std::string> computer_info(const core::App& app) {
  return computer_info(system_probe_of(app), disk_inventory_of(app));
}

// The keys are spelled out separately from the field names, so renaming a field leaves what the
// page receives unchanged.
Json to_json(const ComputerInfo& info) {
  Json json = Json::object();
  json["name"] = info.name;
  json["os"] = info.os;
  json["architecture"] = info.architecture;
  json["logicalProcessors"] = info.logical_processors;
  json["memoryTotal"] = info.memory_total;
  json["memoryAvailable"] = info.memory_available;
  json["diskTotal"] = info.disk_total;
  json["diskAvailable"] = info.disk_available;
  json["disk"] = info.disk;
  return json;
}

std::expected<Json, std::string> computer_info_answer(const core::App& app) {
  const std::expected<ComputerInfo, std::string> info = computer_info(app);
  // The error text is wrapped again because the two expected types hold different values.
  if (!info) return std::unexpected(info.error());
  return to_json(*info);
}

}  // namespace velmo::technical
