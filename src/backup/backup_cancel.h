// The request to stop a running backup: one process-wide flag, read and written without a
// lock. The cancel command sets it; a backup run clears it when it starts and looks at it
// before each file, so a request made with no backup running never stops a later run.
#pragma once

#include <atomic>

namespace velmo::backup {

inline std::atomic<bool> backup_cancel_requested{false};

inline void request_backup_cancel() { backup_cancel_requested.store(true); }

}  // namespace velmo::backup
