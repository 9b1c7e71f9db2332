// The backup's choices and the outcome of its latest run ("dudadu-sauvegarde.json"), the
// six folders a user may back up and the computer name sent with every backup. The App's
// BackupState (backup_values.h) holds the running flag and the settings cache.
//
// Every change of the file goes through update_backup_settings: the App's settings lock
// around the read, the change and the atomic replacement, so a configure during a run
// never loses the run's times nor the run the chosen folders.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/app.h"
#include "platform/user_folders.h"

namespace velmo::backup {

struct Settings {
  bool enabled = false;
  std::vector<std::string> folders;
  std::optional<std::uint64_t> last_attempt_ms;
  std::optional<std::uint64_t> last_success_ms;
  std::optional<std::uint64_t> last_failure_ms;
  std::optional<std::uint64_t> last_bytes;
  std::optional<std::uint64_t> last_sent;
  std::optional<std::uint64_t> last_failed;
  std::optional<std::string> last_error;
  std::optional<std::string> last_message;
  std::optional<std::string> device_key;
  bool operator==(const Settings&) const = default;
};

struct FolderChoice {
  std::string_view key;
  std::string_view label;
  std::string_view folder;  // under the home folder, when the desktop names none
  platform::StandardFolder standard;
};

inline constexpr std::array<FolderChoice, 6> backup_folder_choices = {{
    {"documents", "Documents", "Documents", platform::StandardFolder::Documents},
    {"desktop", "Dudadu", "Desktop", platform::StandardFolder::Desktop},
    {"pictures", "Images", "Pictures", platform::StandardFolder::Pictures},
    {"videos", "Vidéos", "Movies", platform::StandardFolder::Videos},
    {"music", "Musique", "Music", platform::StandardFolder::Music},
    {"downloads", "Téléchargements", "Downloads", platform::StandardFolder::Downloads},
}};

inline constexpr std::string_view settings_file_name = "dudadu-sauvegarde.json";
// A settings file that could not be read is kept aside as "dudadu-sauvegarde.damaged-<ms>.json".
inline constexpr std::string_view damaged_settings_prefix = "dudadu-sauvegarde.damaged-";

// The written form: indented by two spaces, every member, null for absent ones.
Json settings_to_json(const Settings& settings);
std::string settings_file_text(const Settings& settings);
// The file's rules: one object, unknown members skipped, typed members checked.
std::optional<Settings> parse_settings(std::string_view text);

std::optional<std::filesystem::path> backup_settings_path(const core::App& app);

// Never fails: a missing or unreadable file gives the defaults. An unreadable one is moved
// aside (never overwritten) and journalled. Replaces the cache.
Settings load_backup_settings(const core::App& app);
// True while the settings are the defaults that replaced a damaged file: one was kept
// aside and nothing has been saved since.
bool backup_settings_reset(const core::App& app);
// Replaces the file atomically (errors ignored), then the cache.
void save_backup_settings(const core::App& app, const Settings& settings);
// Reads, changes and saves under the one settings lock; answers what was saved.
Settings update_backup_settings(const core::App& app, const std::function<void(Settings&)>& change);

// The copy of the latest load or save; none before the first one or while poisoned.
std::optional<Settings> cached_backup_settings(const core::App& app);

// One of the six keys: the folder the desktop names for it, else the table's folder under
// the home folder, when that is a directory (links followed); none for a folder the
// desktop turned off. The folders are the system's (technical::user_folders_of).
std::optional<std::filesystem::path> resolve_backup_folder(const core::App& app, std::string_view key);
// (path, label) of the chosen folders that resolve, in table order, each once.
std::vector<std::pair<std::filesystem::path, std::string>> selected_folder_paths(const core::App& app,
                                                                                 const Settings& settings);
// Labels of the rows whose key is not chosen, in table order.
std::vector<std::string> unselected_folder_labels(const Settings& settings);

// COMPUTERNAME, else HOSTNAME, else the computer's name (technical::computer_name), trimmed;
// "Mon ordinateur" when the variable found is blank or no name is known. Blocking (reads a
// small system file when neither variable is set).
std::string backup_computer_name(const core::App& app);

}  // namespace velmo::backup
