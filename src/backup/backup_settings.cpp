#include "backup/backup_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "backup/backup_texts.h"
#include "backup/backup_values.h"
#include "common/files.h"
#include "common/guarded.h"
#include "common/text.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/diagnostics.h"
#include "technical/system_commands.h"

namespace velmo::backup {
namespace {

void replace_cache(const core::App& app, const Settings& settings) {
  if (auto held = backup_values(app).settings_cache.lock()) *held = settings;
}

// A number member: null (absent) or a non-negative integer within 64 bits.
bool read_optional_u64(const Json& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) return true;
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

bool read_optional_text(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read_member(std::string_view name, const Json& value, Settings& settings) {
  if (name == "enabled") {
    if (!value.is_boolean()) return false;
    settings.enabled = value.get<bool>();
    return true;
  }
  if (name == "folders") {
    if (!value.is_array()) return false;
    for (const auto& item : value) {
      if (!item.is_string()) return false;
      settings.folders.push_back(item.get<std::string>());
    }
    return true;
  }
  if (name == "lastAttemptMs") return read_optional_u64(value, settings.last_attempt_ms);
  if (name == "lastSuccessMs") return read_optional_u64(value, settings.last_success_ms);
  if (name == "lastFailureMs") return read_optional_u64(value, settings.last_failure_ms);
  if (name == "lastBytes") return read_optional_u64(value, settings.last_bytes);
  if (name == "lastSent") return read_optional_u64(value, settings.last_sent);
  if (name == "lastFailed") return read_optional_u64(value, settings.last_failed);
  if (name == "lastError") return read_optional_text(value, settings.last_error);
  if (name == "lastMessage") return read_optional_text(value, settings.last_message);
  if (name == "deviceKey") return read_optional_text(value, settings.device_key);
  return true;  // not a member of the record: skipped
}

// The backup identity a damaged file still holds: every "deviceKey" member its text names
// (it may be cut short or hold a member twice) gives the same well-formed identity.
std::optional<std::string> salvaged_device_key(std::string_view text);

// A backup identity as a run creates it: "dudadu-" and 32 lower-case hexadecimal digits.
bool is_device_key(std::string_view text) {
  constexpr std::string_view prefix = "dudadu-";
  if (text.size() != prefix.size() + 32 || !text.starts_with(prefix)) return false;
  return std::all_of(text.begin() + prefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The text of a file that was read whole; the marker member that says its settings are the
// defaults put in place of a damaged file (a member the reader skips, gone at the next save).
constexpr std::string_view reset_marker = "settingsReset";

// What the whole file says, or why it says nothing.
enum class Reading { Read, Missing, Damaged, Unreadable };
struct LoadOutcome {
  Settings settings;
  Reading reading = Reading::Read;
};

LoadOutcome load_unlocked(const core::App& app) {
  LoadOutcome outcome;
  if (auto path = backup_settings_path(app)) {
    auto text = read_file_capped(*path, 16 * 1024 * 1024);
    std::optional<Settings> parsed;
    if (text) parsed = parse_settings(*text);
    if (parsed) {
      outcome.settings = std::move(*parsed);
    } else if (!text && text.error().kind == FileError::Kind::NotFound) {
      outcome.reading = Reading::Missing;
    } else if (!text && text.error().kind == FileError::Kind::Io) {
      // Not read (a full descriptor table, a disk error, a refused open): the file may be
      // sound. The defaults answer this call alone; the file stays and no save replaces it.
      outcome.reading = Reading::Unreadable;
      core::record_diagnostic(app, "BACKUP", "SETTINGS_UNREADABLE");
    } else {
      // Damaged (read whole and refused, or over the cap): the defaults hold (backups off)
      // and the user is told on the backup screen, while the file is kept for whoever
      // wants to see what it held. The backup identity is kept when it can be read, so
      // the next run does not send every file again under a new one.
      outcome.reading = Reading::Damaged;
      if (text) outcome.settings.device_key = salvaged_device_key(*text);
      const bool kept = keep_damaged_entry_aside(*path, core::now_ms(app)).has_value();
      core::record_diagnostic(app, "BACKUP", kept ? "SETTINGS_RESET" : "SETTINGS_UNREADABLE");
      if (kept && outcome.settings.device_key) {
        Json json = settings_to_json(outcome.settings);
        json[std::string(reset_marker)] = true;
        (void)write_file_atomic(*path, json.dump(2, ' ', false, Json::error_handler_t::replace));
      }
    }
  }
  replace_cache(app, outcome.settings);
  return outcome;
}

std::optional<std::string> salvaged_device_key(std::string_view text) {
  constexpr std::string_view member = "\"deviceKey\"";
  std::optional<std::string> found;
  const auto skip_blanks = [&text](std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    return at;
  };
  for (std::size_t at = text.find(member); at != std::string_view::npos; at = text.find(member, at + 1)) {
    std::size_t next = skip_blanks(at + member.size());
    if (next >= text.size() || text[next] != ':') continue;
    next = skip_blanks(next + 1);
    if (next >= text.size() || text[next] == 'n') continue;  // null: no identity there
    if (text[next] != '"') return std::nullopt;
    const auto end = text.find('"', next + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(next + 1, end - next - 1);
    if (!is_device_key(value) || (found && *found != value)) return std::nullopt;
    found = std::string(value);
  }
  return found;
}

void save_unlocked(const core::App& app, const Settings& settings) {
  if (auto path = backup_settings_path(app)) (void)write_file_atomic(*path, settings_file_text(settings));
  replace_cache(app, settings);
}

std::optional<std::string> valid_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Json settings_to_json(const Settings& settings) {
  Json json = Json::object();
  json["enabled"] = settings.enabled;
  json["folders"] = settings.folders;
  json["lastAttemptMs"] = or_null(settings.last_attempt_ms);
  json["lastSuccessMs"] = or_null(settings.last_success_ms);
  json["lastFailureMs"] = or_null(settings.last_failure_ms);
  json["lastBytes"] = or_null(settings.last_bytes);
  json["lastSent"] = or_null(settings.last_sent);
  json["lastFailed"] = or_null(settings.last_failed);
  json["lastError"] = or_null(settings.last_error);
  json["lastMessage"] = or_null(settings.last_message);
  json["deviceKey"] = or_null(settings.device_key);
  return json;
}

std::string settings_file_text(const Settings& settings) {
  return settings_to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  Settings settings;
  for (const auto& [name, member] : value->items()) {
    if (!read_member(name, member, settings)) return std::nullopt;
  }
  return settings;
}

std::optional<std::filesystem::path> backup_settings_path(const core::App& app) {
  auto folder = core::app_data_folder(app);
  if (!folder) return std::nullopt;
  return *folder / settings_file_name;
}

Settings load_backup_settings(const core::App& app) {
  std::lock_guard lock(backup_values(app).settings_file);
  return load_unlocked(app).settings;
}

void save_backup_settings(const core::App& app, const Settings& settings) {
  std::lock_guard lock(backup_values(app).settings_file);
  save_unlocked(app, settings);
}

Settings update_backup_settings(const core::App& app, const std::function<void(Settings&)>& change) {
  std::lock_guard lock(backup_values(app).settings_file);
  LoadOutcome loaded = load_unlocked(app);
  change(loaded.settings);
  // A file that could not be read this time is never replaced by defaults: what it holds
  // (the chosen folders, the backup identity) would be lost.
  if (loaded.reading == Reading::Unreadable) return loaded.settings;
  save_unlocked(app, loaded.settings);
  return loaded.settings;
}

bool backup_settings_reset(const core::App& app) {
  auto path = backup_settings_path(app);
  if (!path) return false;
  std::error_code error;
  if (std::filesystem::exists(*path, error)) {
    // The defaults written with the identity kept from a damaged file carry the marker.
    auto text = read_file_capped(*path, 65'536);
    if (!text) return false;
    auto value = parse_json_strict(*text);
    if (!value || !value->is_object()) return false;
    const auto marker = value->find(std::string(reset_marker));
    return marker != value->end() && *marker == true;
  }
  if (error) return false;
  for (std::filesystem::directory_iterator it(path->parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().native().starts_with(damaged_settings_prefix)) return true;
  }
  return false;
}

std::optional<Settings> cached_backup_settings(const core::App& app) {
  auto held = backup_values(app).settings_cache.lock();
  if (!held) return std::nullopt;
  return *held;
}

std::optional<std::filesystem::path> resolve_backup_folder(const core::App& app, std::string_view key) {
  const platform::UserFolders& folders = technical::user_folders_of(app);
  for (const auto& row : backup_folder_choices) {
    if (row.key != key) continue;
    auto home = folders.home();
    if (!home) return std::nullopt;
    std::optional<std::filesystem::path> path = folders.named_folder(row.standard);
    std::error_code error;
    // The desktop names the home folder itself for a folder it turned off: never the
    // whole home.
    if (path && std::filesystem::equivalent(*path, *home, error)) return std::nullopt;
    if (!path) path = *home / row.folder;
    if (!std::filesystem::is_directory(*path, error)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

std::vector<std::pair<std::filesystem::path, std::string>> selected_folder_paths(const core::App& app,
                                                                                 const Settings& settings) {
  std::vector<std::pair<std::filesystem::path, std::string>> roots;
  for (const auto& row : backup_folder_choices) {
    if (std::find(settings.folders.begin(), settings.folders.end(), row.key) == settings.folders.end()) continue;
    if (auto path = resolve_backup_folder(app, row.key)) roots.emplace_back(std::move(*path), std::string(row.label));
  }
  return roots;
}

std::vector<std::string> unselected_folder_labels(const Settings& settings) {
  std::vector<std::string> labels;
  for (const auto& row : backup_folder_choices) {
    if (std::find(settings.folders.begin(), settings.folders.end(), row.key) == settings.folders.end()) {
      labels.emplace_back(row.label);
    }
  }
  return labels;
}

std::string backup_computer_name(const core::App& app) {
  auto name = valid_env("COMPUTERNAME");
  if (!name) name = valid_env("HOSTNAME");
  // Desktop sessions export neither: the computer's own name, as the overview shows it.
  if (!name) name = technical::computer_name(technical::system_probe_of(app));
  if (!name) return std::string(default_computer_name_text);
  auto trimmed = trim_unicode_space(*name);
  if (trimmed.empty()) return std::string(default_computer_name_text);
  return std::string(trimmed);
}

}  // namespace velmo::backup
