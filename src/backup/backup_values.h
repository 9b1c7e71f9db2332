// The backup's values of one App, placed with the other managed states: the single-run
// flag, the request to stop a running backup, the copy of the latest settings the health
// snapshot reads, and the lock held across each read-change-write of the settings file.
// Two Apps in one process share none of them.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "backup/backup_settings.h"
#include "common/guarded.h"
#include "core/app.h"

namespace velmo::backup {

struct BackupState {
  // Set by a run for its whole pass; the exchange that sets it is the single-run guard.
  std::atomic<bool> running{false};
  // Set by the cancel command at any time, read and written without a lock; a run clears
  // it when it starts and looks at it before each file, so a request made with no backup
  // running never stops a later run.
  std::atomic<bool> cancel_requested{false};
  // The copy of the latest load or save; none before the first one.
  Guarded<std::optional<Settings>> settings_cache;
  // Held across every read-change-write of the settings file, never across a network wait.
  std::mutex settings_file;
};

inline BackupState& backup_values(const core::App& app) { return app.get<BackupState>(); }

inline void request_backup_cancel(const core::App& app) { backup_values(app).cancel_requested.store(true); }

}  // namespace velmo::backup
