// The relaunch record "dudadu-update-relaunch.json": written by an installation just
// before the program restarts, read (and removed) once by the restarted program, which then
// starts hidden when the window was hidden and says that it is up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "updates/update_state.h"

namespace velmo::updates {

inline constexpr std::string_view relaunch_file_name = "dudadu-update-relaunch.json";
inline constexpr std::uint64_t relaunch_max_age_ms = 900'000;
inline constexpr std::size_t relaunch_max_bytes = 4096;

struct Relaunch {
  std::string version;
  bool hidden = false;
  std::uint64_t at_ms = 0;
  // The update was put in place but the new program could not be started: the record waits
  // for the next start, however late, and has no age limit.
  bool restart_failed = false;
  bool operator==(const Relaunch&) const = default;
};

// {"version":…,"hidden":…,"atMs":…}, compact, then "restartFailed":true when it is so.
std::string write_relaunch(const Relaunch& record);
// The three members in any order, others skipped ("restartFailed" counts only as the value
// true); nothing when a member is missing or of the wrong type, appears twice, or anything
// but white space follows the object.
std::optional<Relaunch> read_relaunch(std::string_view text);

// Writes the record into the application data folder through a sibling and a rename, so a
// reader never sees half a record. False when the folder or the file cannot be written.
bool store_relaunch_record(const core::App& app, const Relaunch& record);
// Removes the record (an installation that failed must not announce itself).
void remove_relaunch_record(const core::App& app);

// Reads and removes the record, drops one aged 900,000 ms or more (the age test is skipped
// while the clock reads before the epoch, and for a record whose restart failed). Not
// cached: see relaunch_marker.
std::optional<LoadedRelaunch> load_relaunch_marker(const core::App& app);

// The process-wide value: loaded on the first call from any thread, the same afterwards.
const std::optional<LoadedRelaunch>& relaunch_marker(const core::App& app);

// The hidden-start hand-off: the record said the window was hidden.
bool relaunch_record_says_hidden(const core::App& app);

// A notice for the notification centre: key, title, message, section, category, cooldown,
// and no backend identifier.
struct UpdateNotice {
  std::string key;
  std::string title;
  std::string message;
  std::string section;
  std::string category;
  std::uint64_t cooldown_seconds = 0;
  bool operator==(const UpdateNotice&) const = default;
};
using NoticePoster = std::function<void(const UpdateNotice&)>;

// "Mon Velmo est à jour" for `version`.
UpdateNotice update_installed_notice(std::string_view version);

// Posts "Mon Velmo est à jour" through `post` when the relaunch record was there. Called
// once, at the start of the update task; a missing poster posts nothing.
void post_update_installed_notice(const core::App& app, const NoticePoster& post);

}  // namespace velmo::updates
