// The installation of a ready update: the refusals, the journal record, the relaunch
// record, the plugin's installation and the restart. The installation itself blocks (it
// extracts up to 128 MiB): it runs off the main thread, on the long-job lane for the
// page's command, whose answer is the installation's outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/command_table.h"
#include "updates/update_status.h"

namespace velmo::updates {

enum class InstallMode { UserAccepted, Automatic };
std::string_view install_mode_word(InstallMode mode);  // "USER_ACCEPTED" or "AUTOMATIC"

// What the window "main" says of itself; a question that failed stays unanswered.
struct WindowPresence {
  bool exists = false;
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

// Asks the window on the main thread (at once when called there, else waiting at most 2 s).
// Without a window host: no window.
WindowPresence main_window_presence(const core::App& app);

// The relaunch record's "hidden": no window, or one that reports itself not visible.
bool counts_as_hidden(const WindowPresence& presence);

// The whole installation in the calling thread, which must not be the main thread: the
// flag, the assistance test under the runtime lock, which then marks the installation in
// the runtime record (the lock itself is not held across the unpack), the pending update,
// "INSTALLING", the journal, the relaunch record, the plugin's installation and the restart.
// Answers the refusal text, or "Installation non confirmée." after a failure (journalled
// with its reason; the version is then not fetched again by the background loop); does not
// come back when the program restarts. `hidden` is asked before any lock is taken.
std::string install_update(const core::App& app, InstallMode mode);
std::string install_update(const core::App& app, InstallMode mode, CheckFlag flag, bool hidden);

// The page's installation ("USER_ACCEPTED"), awaited on the long-job lane: answers, as a
// failure, the refusal text, "Installation non confirmée." after a failed installation, or
// the installed-at-next-start text when the new program could not be started. It never
// answers success: when the installation succeeds the program restarts first.
asio::awaitable<core::CommandAnswer> run_user_installation(const core::App& app);

}  // namespace velmo::updates
