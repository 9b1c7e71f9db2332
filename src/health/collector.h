// The device snapshot collector: one blocking run that reads the computer's facts through
// the system probe, the volume list and the backup facts and builds a `DeviceHealth`.
// Facts the probe cannot give stay absent; only memory, the system version and the
// start-up volume are required.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "core/app.h"
#include "core/handoffs.h"
#include "health/device_health.h"
#include "health/health_texts.h"
#include "platform/system_probe.h"
#include "technical/disks.h"

namespace velmo::health {

// What the snapshot shows of the backup, which sits above computer care: through the
// backup's hand-off, never blocking.
using BackupFacts = core::BackupFacts;
using CachedBackupSettings = core::CachedBackupSettings;
inline BackupFacts backup_facts(const core::App& app) { return core::handoffs(app).backup_facts(app); }

// What one run reads; every source is given, so tests use fakes.
struct CollectorSources {
  const platform::SystemProbe& probe;
  std::vector<technical::MountedVolume> volumes;  // the volume list, in its order
  BackupFacts backup;
  const Clock& clock;
};

// The backup members of a snapshot from the backup facts (status, times, error code).
void fill_backup_fields(DeviceHealth& record, const BackupFacts& facts);

// min(free, total) / total as a percentage with two decimals (halves away from zero); 0
// for a total of 0.
double free_percent(std::uint64_t free_bytes, std::uint64_t total_bytes);

// The one-minute load over the processors as a percentage, 0..100 (halves away from zero).
std::uint8_t load_percent(double load, std::uint32_t processors);

// The first volume mounted at "/" that is not a network file system.
const technical::MountedVolume* startup_local_volume(const std::vector<technical::MountedVolume>& volumes);

// One run: a snapshot, or "Mémoire indisponible.", "Version de Linux indisponible.",
// "Liste des volumes indisponible." (checked in that order). Blocking.
std::expected<DeviceHealth, std::string> collect_device_health(const CollectorSources& sources);
// The same with the App's probe, volumes, backup facts and clock. Blocking.
std::expected<DeviceHealth, std::string> collect_device_health(const core::App& app);

// The internal battery, none without one. Blocking (a system read).
std::optional<Battery> battery_status(const core::App& app);
// The same, awaited on the blocking lane so an async caller never blocks a worker.
asio::awaitable<std::optional<Battery>> battery_status_async(const core::App& app);

}  // namespace velmo::health
