/*
 * Converts device health records and alerts to JSON and back. Writing produces objects with named
 * members; reading also takes a positional array, whose meaning comes from the order of the name
 * tables below. `Members` brings both forms to one list of names and values, and the record
 * readers then fetch each field through `required` or `optional`. Nested readers for battery,
 * system and volumes plug in the same way, so a refusal deep inside refuses the whole record.
 * Alerts are read by their own function, without `Members`.
 */
#include "health/device_health.h"

#include <array>
#include <cmath>
#include <span>
#include <string_view>

#include "core/arguments.h"
#include "health/state_file.h"

namespace velmo::health {
namespace {

// The order is part of the format: in an array, element 0 is read as `schemaVersion` and element 8
// as `volumes`. Moving a name changes what stored arrays mean. `system` must stay last, because a
// shorter array can only lack members at the end.
constexpr std::array<std::string_view, 19> health_members = {"schemaVersion",
                                                             "deviceName",
                                                             "windowsVersion",
                                                             "architecture",
                                                             "uptimeSeconds",
                                                             "memoryTotalBytes",
                                                             "memoryAvailableBytes",
                                                             "collectedAtMs",
                                                             "volumes",
                                                             "unavailableVolumes",
                                                             "backupConfigured",
                                                             "backupStatus",
                                                             "backupLastAttemptAtMs",
                                                             "backupLastSuccessAtMs",
                                                             "backupLastFailureAtMs",
                                                             "backupBytesProcessed",
                                                             "backupErrorCode",
                                                             "protectionStatus",
                                                             "system"};
// These names serve both as the list of accepted object members and as the array positions, so a
// new member must be added here as well as in the writer and the reader.
constexpr std::array<std::string_view, 5> volume_members = {"id", "kind", "totalBytes", "freeBytes", "freePercent"};
constexpr std::array<std::string_view, 13> system_members = {
    "cpuModel",      "logicalProcessors", "cpuLoadPercent", "manufacturer",   "model",
    "battery",       "firewallEnabled",   "rebootPending",  "velmoLatencyMs", "antivirus",
    "windowsUpdate", "windowsRelease",    "serialNumber"};
constexpr std::array<std::string_view, 3> battery_members = {"chargePercent", "charging", "onAc"};
// `read_alert` uses only the length of this table; its array branch addresses the positions 0 to 3
// directly, so a change here needs one there too.
constexpr std::array<std::string_view, 4> alert_members = {"id", "type", "volumeId", "severity"};

// Having no battery is written as null, which `read_system` takes back as absent through
// `optional`.
Json battery_json(const std::optional<Battery>& battery) {
  if (!battery) return nullptr;
  Json json = Json::object();
  json["chargePercent"] = battery->charge_percent;
  json["charging"] = battery->charging;
  json["onAc"] = battery->on_ac;
  return json;
}

// Unknown facts are written as null and not dropped, so an object from here names all 13 members
// even when nothing could be read.
Json system_json(const SystemInfo& system) {
  Json json = Json::object();
  json["cpuModel"] = or_null(system.cpu_model);
  json["logicalProcessors"] = or_null(system.logical_processors);
  json["cpuLoadPercent"] = or_null(system.cpu_load_percent);
  json["manufacturer"] = or_null(system.manufacturer);
  json["model"] = or_null(system.model);
  json["battery"] = battery_json(system.battery);
  json["firewallEnabled"] = or_null(system.firewall_enabled);
  json["rebootPending"] = or_null(system.reboot_pending);
  json["velmoLatencyMs"] = or_null(system.velmo_latency_ms);
  json["antivirus"] = or_null(system.antivirus);
  json["windowsUpdate"] = or_null(system.windows_update);
  json["windowsRelease"] = or_null(system.windows_release);
  json["serialNumber"] = or_null(system.serial_number);
  return json;
}

Json volumes_json(const std::vector<Volume>& volumes) {
  Json list = Json::array();
  for (const Volume& volume : volumes) {
    Json json = Json::object();
    json["id"] = volume.id;
    json["kind"] = volume.kind;
    json["totalBytes"] = volume.total_bytes;
    json["freeBytes"] = volume.free_bytes;
    // JSON has no form for NaN or infinity, so such a percentage is written as null.
    json["freePercent"] = std::isfinite(volume.free_percent) ? Json(volume.free_percent) : Json(nullptr);
    list.push_back(std::move(json));
  }
  return list;
}

// A record's members by name, from its object form or its positional form. Unknown names
// are refused; an array must hold between `least` and all of the members.
class Members {
 public:
  // The result keeps pointers into `value`, so that JSON must outlive it and stay unchanged.
  // Nothing means the shape is wrong: neither an object nor an array, an unknown name, or a wrong
  // array length.
  static std::optional<Members> of(const Json& value, std::span<const std::string_view> names, std::size_t least) {
    Members members;
    if (value.is_object()) {
      for (const auto& [name, member] : value.items()) {
        if (!is_known(names, name)) return std::nullopt;
        members.values_.emplace_back(name, &member);
      }
      // A missing name is not noticed here; it shows when `required` looks for it.
      return members;
    }
    // With `least` equal to the number of names only the exact length passes. The health record
    // allows one less, so 18 or 19 elements are accepted and 17 or 20 are refused.
    if (!value.is_array() || value.size() < least || value.size() > names.size()) return std::nullopt;
    // Pairs each element with the name at its index, after which both forms are searched alike.
    // Names beyond the end of a shorter array are simply not found.
    for (std::size_t i = 0; i < value.size(); ++i) members.values_.emplace_back(std::string(names[i]), &value[i]);
    return members;
  }

  // Null means the name did not occur, which differs from a pointer to a JSON null; `optional`
  // treats the two alike, while `required` hands a JSON null to the reader.
  const Json* find(std::string_view name) const {
    for (const auto& [known, value] : values_) {
      if (known == name) return value;
    }
    return nullptr;
  }

  // A required member by `reader`; false when missing or refused.
  template <class T, class Reader>
  bool required(std::string_view name, T& field, Reader reader) const {
    const Json* value = find(name);
    if (value == nullptr) return false;
    auto read = reader(*value);
    if (!read) return false;
    // Reached only after the reader has accepted the value, so a refused member leaves the field
    // as it was.
    field = std::move(*read);
    return true;
  }

  // An optional member: missing or null is absent.
  template <class T, class Reader>
  bool optional(std::string_view name, std::optional<T>& field, Reader reader) const {
    const Json* value = find(name);
    // Tested before the reader runs, so readers need not know about null. A value that is present
    // but refused still returns false and is not taken as absent.
    if (value == nullptr || value->is_null()) return true;
    auto read = reader(*value);
    if (!read) return false;
    field = std::move(*read);
    return true;
  }

 private:
  static bool is_known(std::span<const std::string_view> names, std::string_view name) {
    for (const auto known : names) {
      if (known == name) return true;
    }
    return false;
  }
  // Names are held as copies, values only as pointers into the JSON that was passed to `of`.
  std::vector<std::pair<std::string, const Json*>> values_;
};

// Adapts a record reader answering optional<T> to the expected-like use of Members.
template <class T>
struct Expected {
  // Empty means refused, which is what `return {}` gives in the readers below. `Members` needs
  // only the test and the dereference from a reader's result, so this type works beside the
  // readers from `core`.
  std::optional<T> value;
  explicit operator bool() const { return value.has_value(); }
  // Valid only after the test has succeeded; callers move the value out through this reference.
  T& operator*() { return *value; }
};

// All three members are needed. The test of `members` comes first in the chain, so the
// dereferences after it are not reached when the shape was wrong.
Expected<Battery> read_battery(const Json& value) {
  const auto members = Members::of(value, battery_members, battery_members.size());
  Battery battery;
  if (!members || !members->required("chargePercent", battery.charge_percent, core::read_u8) ||
      !members->required("charging", battery.charging, core::read_boolean) ||
      !members->required("onAc", battery.on_ac, core::read_boolean)) {
    return {};
  }
  return {battery};
}

// Each fact may be null, and in the object form may also be missing, so an empty object gives a
// `SystemInfo` with nothing set. An array must still hold all 13 elements, with null in the place
// of an unknown fact.
Expected<SystemInfo> read_system(const Json& value) {
  const auto members = Members::of(value, system_members, system_members.size());
  SystemInfo system;
  if (!members || !members->optional("cpuModel", system.cpu_model, core::read_text) ||
      !members->optional("logicalProcessors", system.logical_processors, core::read_u32) ||
      !members->optional("cpuLoadPercent", system.cpu_load_percent, core::read_u8) ||
      !members->optional("manufacturer", system.manufacturer, core::read_text) ||
      !members->optional("model", system.model, core::read_text) ||
      !members->optional("battery", system.battery, read_battery) ||
      !members->optional("firewallEnabled", system.firewall_enabled, core::read_boolean) ||
      !members->optional("rebootPending", system.reboot_pending, core::read_boolean) ||
      !members->optional("velmoLatencyMs", system.velmo_latency_ms, core::read_u32) ||
      !members->optional("antivirus", system.antivirus, core::read_text) ||
      !members->optional("windowsUpdate", system.windows_update, core::read_text) ||
      !members->optional("windowsRelease", system.windows_release, core::read_text) ||
      !members->optional("serialNumber", system.serial_number, core::read_text)) {
    return {};
  }
  return {system};
}

// Every member is required here, and an array must have exactly five elements.
Expected<Volume> read_volume(const Json& value) {
  const auto members = Members::of(value, volume_members, volume_members.size());
  Volume volume;
  if (!members || !members->required("id", volume.id, core::read_text) ||
      !members->required("kind", volume.kind, core::read_text) ||
      !members->required("totalBytes", volume.total_bytes, core::read_u64) ||
      !members->required("freeBytes", volume.free_bytes, core::read_u64) ||
      !members->required("freePercent", volume.free_percent, core::read_f64)) {
    return {};
  }
  return {volume};
}

// One refused volume refuses the whole list, so no shortened list is passed off as complete. An
// empty array is accepted and gives an empty list.
Expected<std::vector<Volume>> read_volumes(const Json& value) {
  if (!value.is_array()) return {};
  std::vector<Volume> volumes;
  for (const Json& element : value) {
    auto volume = read_volume(element);
    if (!volume) return {};
    volumes.push_back(std::move(*volume));
  }
  return {std::move(volumes)};
}

}  // namespace

Json device_health_json(const DeviceHealth& record) {
  Json json = Json::object();
  json["schemaVersion"] = record.schema_version;
  json["deviceName"] = record.device_name;
  json["windowsVersion"] = record.windows_version;
  json["architecture"] = record.architecture;
  json["uptimeSeconds"] = record.uptime_seconds;
  json["memoryTotalBytes"] = record.memory_total_bytes;
  json["memoryAvailableBytes"] = record.memory_available_bytes;
  json["collectedAtMs"] = record.collected_at_ms;
  json["volumes"] = volumes_json(record.volumes);
  json["unavailableVolumes"] = record.unavailable_volumes;
  json["backupConfigured"] = or_null(record.backup_configured);
  json["backupStatus"] = record.backup_status;
  json["backupLastAttemptAtMs"] = or_null(record.backup_last_attempt_at_ms);
  json["backupLastSuccessAtMs"] = or_null(record.backup_last_success_at_ms);
  json["backupLastFailureAtMs"] = or_null(record.backup_last_failure_at_ms);
  json["backupBytesProcessed"] = or_null(record.backup_bytes_processed);
  json["backupErrorCode"] = or_null(record.backup_error_code);
  json["protectionStatus"] = record.protection_status;
  // Left out when absent, unlike the optional backup members, which are written as null. The
  // reader accepts a missing `system` in both forms.
  if (record.system) json["system"] = system_json(*record.system);
  return json;
}

std::string write_device_health(const DeviceHealth& record) { return to_json_text(device_health_json(record)); }

// `volumeId` is written as null for an alert without a volume, and `read_alert` turns that null
// back into an absent value.
Json write_alerts(const std::vector<Alert>& alerts) {
  Json list = Json::array();
  for (const Alert& alert : alerts) {
    Json json = Json::object();
    json["id"] = alert.id;
    json["type"] = alert.type;
    json["volumeId"] = or_null(alert.volume_id);
    json["severity"] = alert.severity;
    list.push_back(std::move(json));
  }
  return list;
}

std::optional<DeviceHealth> read_device_health_value(const Json& value) {
  // The minimum is one below the full 19, which lets an array end before `system`.
  const auto members = Members::of(value, health_members, health_members.size() - 1);
  if (!members) return std::nullopt;
  DeviceHealth record;
  const auto& m = *members;
  // The chain stops at the first refused member. The record may be half filled by then, but it is
  // local and is dropped, so callers get a complete record or nothing.
  const bool read = m.required("schemaVersion", record.schema_version, core::read_u32) &&
                    m.required("deviceName", record.device_name, core::read_text) &&
                    m.required("windowsVersion", record.windows_version, core::read_text) &&
                    m.required("architecture", record.architecture, core::read_text) &&
                    m.required("uptimeSeconds", record.uptime_seconds, core::read_u64) &&
                    m.required("memoryTotalBytes", record.memory_total_bytes, core::read_u64) &&
                    m.required("memoryAvailableBytes", record.memory_available_bytes, core::read_u64) &&
                    m.required("collectedAtMs", record.collected_at_ms, core::read_u64) &&
                    m.required("volumes", record.volumes, read_volumes) &&
                    m.required("unavailableVolumes", record.unavailable_volumes, core::read_u32) &&
                    m.optional("backupConfigured", record.backup_configured, core::read_boolean) &&
                    m.required("backupStatus", record.backup_status, core::read_text) &&
                    m.optional("backupLastAttemptAtMs", record.backup_last_attempt_at_ms, core::read_u64) &&
                    m.optional("backupLastSuccessAtMs", record.backup_last_success_at_ms, core::read_u64) &&
                    m.optional("backupLastFailureAtMs", record.backup_last_failure_at_ms, core::read_u64) &&
                    m.optional("backupBytesProcessed", record.backup_bytes_processed, core::read_u64) &&
                    m.optional("backupErrorCode", record.backup_error_code, core::read_text) &&
                    m.required("protectionStatus", record.protection_status, core::read_text) &&
                    m.optional("system", record.system, read_system);
  if (!read) return std::nullopt;
  return record;
}

std::optional<DeviceHealth> read_device_health(const std::filesystem::path& path) {
  auto read = read_state_file<DeviceHealth>(path, [](const Json& value) -> std::expected<DeviceHealth, int> {
    auto record = read_device_health_value(value);
    // The number carries no meaning; it only marks the value as refused, and it does not reach the
    // caller.
    if (!record) return std::unexpected(0);
    return std::move(*record);
  });
  // Any outcome other than a record becomes nothing, so the caller cannot tell why the read gave
  // none.
  if (auto* record = std::get_if<DeviceHealth>(&read)) return std::move(*record);
  return std::nullopt;
}

// Reads the positional or the named form, and checks all types before the first `get`, which would
// throw on a value that is not a string. In the object form only the four names are looked up, so
// further members are ignored here, whereas `Members` refuses them.
std::optional<Alert> read_alert(const Json& value) {
  Alert alert;
  if (value.is_array()) {
    // The length must be exactly four, so an alert without a volume still needs a null at index 2,
    // as in ["a", "b", null, "c"].
    if (value.size() != alert_members.size()) return std::nullopt;
    if (!value[0].is_string() || !value[1].is_string() || !value[3].is_string()) return std::nullopt;
    if (!value[2].is_null() && !value[2].is_string()) return std::nullopt;
    alert.id = value[0].get<std::string>();
    alert.type = value[1].get<std::string>();
    if (value[2].is_string()) alert.volume_id = value[2].get<std::string>();
    alert.severity = value[3].get<std::string>();
    return alert;
  }
  if (!value.is_object()) return std::nullopt;
  const Json* id = core::find_member(value, "id");
  const Json* type = core::find_member(value, "type");
  const Json* severity = core::find_member(value, "severity");
  const Json* volume = core::find_member(value, "volumeId");
  if (id == nullptr || type == nullptr || severity == nullptr) return std::nullopt;
  if (!id->is_string() || !type->is_string() || !severity->is_string()) return std::nullopt;
  // The volume may be missing or null, but a value of another type, such as a number, refuses the
  // alert.
  if (volume != nullptr && !volume->is_null() && !volume->is_string()) return std::nullopt;
  alert.id = id->get<std::string>();
  alert.type = type->get<std::string>();
  if (volume != nullptr && volume->is_string()) alert.volume_id = volume->get<std::string>();
  alert.severity = severity->get<std::string>();
  return alert;
}

}  // namespace velmo::health
