// The automatic backup: every 30 minutes, a run when backups are on, folders are chosen,
// the latest success is 24 h old and the latest attempt 2 h old, the battery allows it, no
// assistance is in progress and the user is signed in.
#pragma once

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "health/schedules.h"

namespace velmo::backup {

inline constexpr std::chrono::seconds backup_first_wait{600};

// One cycle; true when it started `run`.
asio::awaitable<bool> backup_cycle(const core::App& app, const health::ScheduledRun& run);
// The scheduler on the App's runtime: the first wait, then a cycle every schedule_period.
void start_backup_scheduler(const core::App& app);

}  // namespace velmo::backup
