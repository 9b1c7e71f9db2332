// The records of the computer's health: one snapshot (`DeviceHealth` with its volumes, its
// system facts and the battery) and the provider's `Alert`. Their one JSON form is written
// compact, members in declaration order; the file "dudadu-health.json" is read back
// strictly (object or positional form, every member checked).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace velmo::health {

struct Volume {
  std::string id;
  std::string kind;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  double free_percent = 0;
  bool operator==(const Volume&) const = default;
};

struct Battery {
  std::uint8_t charge_percent = 0;
  bool charging = false;
  bool on_ac = false;
  bool operator==(const Battery&) const = default;
};

struct SystemInfo {
  std::optional<std::string> cpu_model;
  std::optional<std::uint32_t> logical_processors;
  std::optional<std::uint8_t> cpu_load_percent;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<Battery> battery;
  std::optional<bool> firewall_enabled;
  std::optional<bool> reboot_pending;
  std::optional<std::uint32_t> velmo_latency_ms;
  std::optional<std::string> antivirus;
  std::optional<std::string> windows_update;
  std::optional<std::string> windows_release;
  std::optional<std::string> serial_number;
  bool operator==(const SystemInfo&) const = default;
};

struct DeviceHealth {
  std::uint32_t schema_version = 4;
  std::string device_name;
  std::string windows_version;
  std::string architecture;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_available_bytes = 0;
  std::uint64_t collected_at_ms = 0;
  std::vector<Volume> volumes;
  std::uint32_t unavailable_volumes = 0;
  std::optional<bool> backup_configured;
  std::string backup_status;
  std::optional<std::uint64_t> backup_last_attempt_at_ms;
  std::optional<std::uint64_t> backup_last_success_at_ms;
  std::optional<std::uint64_t> backup_last_failure_at_ms;
  std::optional<std::uint64_t> backup_bytes_processed;
  std::optional<std::string> backup_error_code;
  std::string protection_status;
  std::optional<SystemInfo> system;  // left out of the JSON when absent
  bool operator==(const DeviceHealth&) const = default;
};

struct Alert {
  std::string id;
  std::string type;
  std::optional<std::string> volume_id;
  std::string severity;
  bool operator==(const Alert&) const = default;
};

// The snapshot as a JSON value, members in declaration order; absent optional members are
// null (the battery too), `system` is left out when absent, a non-finite percentage is null.
Json device_health_json(const DeviceHealth& record);
// The same, compact text.
std::string write_device_health(const DeviceHealth& record);

// [{id, type, volumeId, severity}, ...].
Json write_alerts(const std::vector<Alert>& alerts);

// A snapshot from one JSON value: the object form (every member name known and at most
// once, the twelve required members present) or the positional form (the values in
// declaration order, `system` may be left off); nested records alike. Integers must fit
// their type; a fraction, an exponent or a negative number is refused.
std::optional<DeviceHealth> read_device_health_value(const Json& value);
// The file at `path` by the small-state-file rule; nothing for any failure.
std::optional<DeviceHealth> read_device_health(const std::filesystem::path& path);

// One alert of a health answer: an object whose id, type and severity are texts and whose
// volumeId is missing, null or a text (other members ignored), or the positional form of
// the four values.
std::optional<Alert> read_alert(const Json& value);

}  // namespace velmo::health
