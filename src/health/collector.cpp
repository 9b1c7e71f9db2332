/*
 * Builds one `DeviceHealth` from the system probe, the volume list, the backup facts and the
 * clock. The App overload gathers these sources and hands them to the other overload, which
 * settles the required facts before it fills in the rest. Small helpers turn raw readings into
 * bounded values, such as capped percentages and shortened texts. The battery can also be read
 * alone, directly or through the blocking lane.
 */
#include "health/collector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include "common/failure.h"
#include "common/text.h"
#include "core/app_clock.h"
#include "core/runtime.h"
#include "technical/system_commands.h"

namespace velmo::health {
namespace {

// The words that may reach the record as an error code; with another word the status stays FAILED
// and no code is given.
constexpr std::array<std::string_view, 6> backup_error_words = {"IO",       "AUTH",      "NETWORK",
                                                                "CAPACITY", "CANCELLED", "ENGINE_UNAVAILABLE"};
constexpr std::array<std::string_view, 5> network_file_systems = {"smbfs", "afpfs", "nfs", "ftp", "webdav"};

bool is_network_file_system(std::string_view type) {
  return std::find(network_file_systems.begin(), network_file_systems.end(), type) != network_file_systems.end();
}

bool is_backup_error_word(std::string_view word) {
  return std::find(backup_error_words.begin(), backup_error_words.end(), word) != backup_error_words.end();
}

// A running backup wins over the recorded times. Otherwise the later time decides and a tie counts
// as success: failure 2000 with success 1000 gives FAILED, both at 2000 give SUCCESS, and neither
// gives UNKNOWN.
std::string backup_status_of(const CachedBackupSettings& settings, bool running) {
  if (running) return "RUNNING";
  if (!settings.last_failure_ms) return settings.last_success_ms ? "SUCCESS" : "UNKNOWN";
  if (!settings.last_success_ms || *settings.last_failure_ms > *settings.last_success_ms) return "FAILED";
  return "SUCCESS";
}

// The charge is capped, so a reading of 104 becomes 100.
Battery battery_of(const platform::BatteryReading& reading) {
  return Battery{std::min<std::uint8_t>(reading.charge_percent, 100), reading.charging, reading.on_ac};
}

// The maker as the system names it, shortened like the model; nothing when it names none.
std::optional<std::string> manufacturer_of(const platform::SystemProbe& probe) {
  const auto maker = probe.manufacturer();
  if (!maker) return std::nullopt;
  // Control characters go before the cut, so they use up none of the 60 characters.
  std::string text = first_characters(without_control_characters(utf8_lossy(*maker)), 60);
  if (trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

SystemInfo system_facts(const platform::SystemProbe& probe) {
  SystemInfo system;
  system.logical_processors = probe.online_processors();
  // A count of 0 is taken as unknown, which also keeps the load below from being divided by zero.
  if (system.logical_processors == 0u) system.logical_processors.reset();
  if (auto model = probe.processor_model()) system.cpu_model = first_characters(*model, 100);
  if (system.logical_processors) {
    if (auto load = probe.load_average()) system.cpu_load_percent = load_percent(*load, *system.logical_processors);
  }
  system.manufacturer = manufacturer_of(probe);
  if (auto model = probe.hardware_model()) system.model = first_characters(*model, 60);
  if (auto reading = probe.battery()) system.battery = battery_of(*reading);
  system.firewall_enabled = probe.firewall_enabled();
  system.serial_number = technical::serial_number(probe);
  return system;
}

}  // namespace

// Missing and disabled settings are treated alike: the function returns early and leaves the
// times, bytes and error code as they were, even if a backup is running.
void fill_backup_fields(DeviceHealth& record, const BackupFacts& facts) {
  if (!facts.settings || !facts.settings->enabled) {
    record.backup_status = "NOT_CONFIGURED";
    record.backup_configured = false;
    return;
  }
  const CachedBackupSettings& settings = *facts.settings;
  record.backup_configured = true;
  record.backup_last_attempt_at_ms = settings.last_attempt_ms;
  record.backup_last_success_at_ms = settings.last_success_ms;
  record.backup_last_failure_at_ms = settings.last_failure_ms;
  record.backup_bytes_processed = settings.last_bytes;
  record.backup_status = backup_status_of(settings, facts.running);
  // The code goes only with FAILED, so an error still in the settings is not reported beside a
  // later success.
  if (record.backup_status == "FAILED" && settings.last_error && is_backup_error_word(*settings.last_error)) {
    record.backup_error_code = settings.last_error;
  }
}

// Free space is capped at the total, so the result stays within 100. Scaling by 10,000 before
// rounding keeps two decimals: 1 of 3 gives 3333 after rounding, then 33.33.
double free_percent(std::uint64_t free_bytes, std::uint64_t total_bytes) {
  if (total_bytes == 0) return 0;
  const double ratio = static_cast<double>(std::min(free_bytes, total_bytes)) / static_cast<double>(total_bytes);
  return std::round(ratio * 10'000.0) / 100.0;
}

// A load of 1.5 on 4 processors is 37.5 and rounds to 38; a load of 6 on 4 is 150 and is clamped
// to 100.
std::uint8_t load_percent(double load, std::uint32_t processors) {
  const double percent = std::round(load / processors * 100.0);
  // Caught before the cast, because clamping does not remove a NaN and converting one to an
  // integer is undefined.
  if (std::isnan(percent)) return 0;
  return static_cast<std::uint8_t>(std::clamp(percent, 0.0, 100.0));
}

// The result points into `volumes`, so it is valid only while that vector lives unchanged. The
// path is normalised as text, without a file system access.
const technical::MountedVolume* startup_local_volume(const std::vector<technical::MountedVolume>& volumes) {
  for (const technical::MountedVolume& volume : volumes) {
    if (volume.mount_point.lexically_normal() == std::filesystem::path("/") &&
        !is_network_file_system(volume.file_system)) {
      return &volume;
    }
  }
  return nullptr;
}

std::expected<DeviceHealth, std::string> collect_device_health(const CollectorSources& sources) {
  DeviceHealth record;
  fill_backup_fields(record, sources.backup);
  const auto memory = sources.probe.memory();
  if (!memory) return Failure(memory_unavailable_text);
  const auto version = sources.probe.system_version();
  const auto system = technical::running_system(sources.probe);
  if (!version || !system) return Failure(version_unavailable_text);
  const technical::MountedVolume* root = startup_local_volume(sources.volumes);
  if (root == nullptr) return Failure(volumes_unavailable_text);

  record.schema_version = 4;
  record.device_name = technical::computer_name(sources.probe).value_or("Mac");
  // The system as it names itself: "macOS 14.2.0" on a Mac, "Debian GNU/Linux 12" here.
  record.windows_version = system->release;
  record.architecture = "x86_64";
  record.memory_total_bytes = memory->total_bytes;
  // Keeps the available amount from exceeding the total in the record.
  record.memory_available_bytes = std::min(memory->available_bytes, memory->total_bytes);
  const std::uint64_t total = root->total_bytes;
  // The record carries just the start-up volume, even when the list holds more.
  record.volumes = {
      Volume{root->name, "FIXED", total, root->available_bytes, free_percent(root->available_bytes, total)}};
  record.unavailable_volumes = 0;
  const std::uint64_t now_seconds = sources.clock.now_ms() / 1000;
  if (const auto boot = sources.probe.boot_time_seconds()) {
    // A boot time ahead of the clock counts as 0 seconds, since the unsigned subtraction would
    // wrap to a huge number. Boot at 1000 and now at 4600 gives 3600.
    record.uptime_seconds = *boot > now_seconds ? 0 : now_seconds - *boot;
  }
  record.collected_at_ms = sources.clock.now_ms();
  record.protection_status = "UNKNOWN";
  record.system = system_facts(sources.probe);
  return record;
}

std::expected<DeviceHealth, std::string> collect_device_health(const core::App& app) {
  // The probe and the clock are held by reference, so these sources must not outlive the App.
  const CollectorSources sources{technical::system_probe_of(app),
                                 technical::list_disks(technical::disk_inventory_of(app)), backup_facts(app),
                                 core::app_clock(app)};
  return collect_device_health(sources);
}

std::optional<Battery> battery_status(const core::App& app) {
  const auto reading = technical::system_probe_of(app).battery();
  if (!reading) return std::nullopt;
  return battery_of(*reading);
}

// The job and the coroutine both hold `app` by reference, so the App must stay alive until the
// await has finished.
asio::awaitable<std::optional<Battery>> battery_status_async(const core::App& app) {
  auto job = [&app] { return battery_status(app); };
  co_return co_await core::runtime_for(app).blocking(std::move(job));
}

}  // namespace velmo::health
