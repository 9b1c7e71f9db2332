// One backup run: the checks (folders, session, entitlement), the walk, the comparison
// with the index, the uploads one after another, the deleted-file reports, the run report
// and the outcome in the settings, the journal and the "dudadu:backup" events. Only one
// runs at a time; the cancel request stops it before its next file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "backup/backup_settings.h"
#include "backup/backup_texts.h"
#include "common/json.h"
#include "core/app.h"

namespace velmo::backup {

inline constexpr std::size_t deletion_batch_size = 500;
inline constexpr std::uint64_t index_write_every = 50;

// The run's waits. A test build places shorter ones in the App.
struct BackupTimings {
  std::chrono::milliseconds pause_after_file{60};
  std::chrono::milliseconds retry_wait{5'000};
  std::chrono::milliseconds rate_limited_wait{20'000};
};

struct BackupError {
  std::string code;
  std::string message;
  bool operator==(const BackupError&) const = default;
};

// The `dudadu:backup` payload, members in name order.
Json backup_progress(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                     std::string_view current);
void emit_backup_progress(const core::App& app, std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::uint64_t bytes, std::string_view current);

// The settings after the run, or the error text (the refusal of a second run included).
asio::awaitable<std::expected<Settings, std::string>> run_backup(const core::App& app);
asio::awaitable<std::expected<void, BackupError>> backup_pass(const core::App& app);

}  // namespace velmo::backup
