/*
 * Fills the shared health state at start-up. The data folder comes first, since the files are
 * found through it; then the preferences are read or, when their file is absent, created and
 * saved, and after them come the last snapshot and the notices. Each helper does its file work and
 * checks before it takes a lock, so a rejected file leaves the value in memory as it was.
 */
#include "health/health_load.h"

#include <filesystem>
#include <system_error>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/main_window.h"
#include "health/health_state.h"
#include "health/health_texts.h"
#include "health/notification_center.h"
#include "health/preferences.h"
#include "health/state_file.h"

namespace velmo::health {
namespace {

constexpr std::uint64_t future_tolerance_ms = 60'000;
constexpr std::uint64_t freshness_ms = 86'400'000;

std::expected<void, std::string> load_stored_preferences(const core::App& app, const std::filesystem::path& file) {
  auto read = read_state_file<Preferences>(file, read_preferences);
  auto* stored = std::get_if<Preferences>(&read);
  // Whatever the read gave other than a Preferences value ends here with the same text.
  if (stored == nullptr) return Failure(unreadable_preferences_text);
  if (auto valid = validate_preferences(*stored, core::now_ms(app)); !valid) return valid;
  auto preferences = health_state(app).preferences.lock();
  if (!preferences) return Failure(preferences_unavailable_text);
  *preferences = *stored;
  return {};
}

std::expected<void, std::string> make_first_preferences(const core::App& app, const std::filesystem::path& folder) {
  const auto marker = read_file_capped(folder / first_start_marker_name, 4'096);
  std::vector<std::string> arguments;
  // Without recorded launch arguments the list stays empty and the marker alone decides.
  if (const auto* launch = app.find<core::LaunchArguments>()) arguments = launch->arguments;
  Preferences first;
  first.autostart = first_start_autostart(marker ? std::optional<std::string_view>(*marker) : std::nullopt, arguments);
  auto* facility = app.find<platform::Autostart>();
  // Nothing has been saved at this point, so the next start finds no preferences file and comes
  // through here again.
  if (facility == nullptr) return Failure(autostart_unavailable_text);
  // Saving comes before the copy into the shared state: if it fails, memory does not show
  // preferences that were never stored.
  if (auto saved = save_preferences(folder / preferences_file_name, first, *facility, core::now_ms(app)); !saved) {
    return saved;
  }
  auto preferences = health_state(app).preferences.lock();
  if (!preferences) return Failure(preferences_unavailable_text);
  *preferences = first;
  return {};
}

std::expected<void, std::string> load_last_snapshot(const core::App& app, const std::filesystem::path& folder) {
  auto snapshot = read_device_health(folder / health_file_name);
  // A snapshot that is missing, unreadable or stale counts as success and leaves the status
  // without one; only a poisoned lock is an error here.
  if (!snapshot || !is_fresh_snapshot(*snapshot, core::now_ms(app))) return {};
  auto status = health_state(app).status.lock();
  if (!status) return Failure(state_unavailable_text);
  status->health = std::move(*snapshot);
  return {};
}

}  // namespace

bool first_start_autostart(std::optional<std::string_view> marker, const std::vector<std::string>& arguments) {
  // A marker of "0" followed by a newline gives false, while "1" or "00" decides nothing and the
  // arguments are still searched.
  if (marker && trim_unicode_space(*marker) == "0") return false;
  for (const std::string& argument : arguments) {
    if (argument == "--no-autostart") return false;
  }
  return true;
}

bool is_fresh_snapshot(const DeviceHealth& snapshot, std::uint64_t now_ms) {
  if (snapshot.schema_version != collected_schema_version) return false;
  // With now at 1,000,000, a snapshot stamped 1,060,000 passes and one stamped 1,060,001 is
  // refused.
  if (snapshot.collected_at_ms > now_ms + future_tolerance_ms) return false;
  // The times are unsigned: for a stamp slightly ahead of now the subtraction would wrap to a huge
  // age, so such a snapshot counts as age 0.
  const std::uint64_t age = snapshot.collected_at_ms > now_ms ? 0 : now_ms - snapshot.collected_at_ms;
  // Strictly less: a snapshot exactly 86,400,000 ms old is refused.
  return age < freshness_ms;
}

std::expected<void, std::string> load_health_state(const core::App& app) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return Failure(folder.error());
  const std::filesystem::path file = *folder / preferences_file_name;
  // The error-code overload reports an absent file here instead of throwing, and that selects the
  // first-start path.
  std::error_code missing;
  (void)std::filesystem::file_size(file, missing);
  auto preferences = missing ? make_first_preferences(app, *folder) : load_stored_preferences(app, file);
  // The snapshot and the notices load whatever became of the preferences: left unloaded,
  // the next notice would overwrite the stored history and its cooldowns, and the
  // provider's unread notices would all come back at once. The first error is returned.
  auto snapshot = load_last_snapshot(app, *folder);
  auto notices = load_notification_center(app);
  if (!preferences) return preferences;
  if (!snapshot) return snapshot;
  return notices;
}

}  // namespace velmo::health
