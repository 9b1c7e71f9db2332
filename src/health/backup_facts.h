// What the health snapshot needs of the backup: a copy of the cached backup settings (none
// while nothing has loaded or saved them in this run) and whether a backup runs now. The
// backup module places its reader with provide_backup_facts; until then the backup counts
// as not configured.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"

namespace velmo::health {

struct CachedBackupSettings {
  bool enabled = false;
  std::optional<std::uint64_t> last_attempt_ms;
  std::optional<std::uint64_t> last_success_ms;
  std::optional<std::uint64_t> last_failure_ms;
  std::optional<std::uint64_t> last_bytes;
  std::optional<std::string> last_error;
};

struct BackupFacts {
  std::optional<CachedBackupSettings> settings;  // none: unfilled, poisoned or empty cache
  bool running = false;
};

struct BackupFactsSource {
  std::function<BackupFacts(const core::App&)> read;
};

inline void provide_backup_facts(core::App& app, std::function<BackupFacts(const core::App&)> read) {
  app.provide(std::make_shared<BackupFactsSource>(BackupFactsSource{std::move(read)}));
}

// The placed reader's answer, or "not configured" when none was placed. Never blocks.
inline BackupFacts backup_facts(const core::App& app) {
  const auto* source = app.find<BackupFactsSource>();
  if (source == nullptr || !source->read) return {};
  return source->read(app);
}

}  // namespace velmo::health
