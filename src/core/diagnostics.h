// The diagnostics journal: the last 100 records in memory (managed state Diagnostics) and
// every record as one JSON line in "dudadu-diagnostics.jsonl" in the application data
// folder, with one older generation "dudadu-diagnostics.previous.jsonl".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/json.h"
#include "core/app.h"

namespace velmo::core {

inline constexpr std::size_t diagnostics_capacity = 100;
inline constexpr std::uint64_t diagnostics_rotation_bytes = 524'288;
inline constexpr std::string_view diagnostics_journal_name = "dudadu-diagnostics.jsonl";
inline constexpr std::string_view diagnostics_previous_name = "dudadu-diagnostics.previous.jsonl";

// event and outcome are upper-case words; record_diagnostic keeps its own copy of each word,
// so the views stay valid for the whole process whatever the caller passed.
struct DiagnosticRecord {
  std::uint64_t at_ms = 0;
  std::string_view event;
  std::string_view outcome;
  std::optional<std::uint16_t> status;  // only HEALTH_HTTP carries one
};

// Managed state: the records in memory, oldest first, never more than 100; and whether the
// status-bar icon was built (and not lost since), which the journal's TRAY record tells.
class Diagnostics {
 public:
  Guarded<std::deque<DiagnosticRecord>> records;
  Guarded<bool> tray_available{false};
};

// Stamps the record with the App's clock, keeps it in memory and appends its line to the
// journal. Never fails towards the caller; callable from any thread.
void record_diagnostic(const App& app, std::string_view event, std::string_view outcome,
                       std::optional<std::uint16_t> status = std::nullopt);

// Appends the compact object {"atMs":…,"event":"…","outcome":"…","status":…|null}.
void diagnostic_to_json(const DiagnosticRecord& record, std::string& buffer);

// The command dudadu_diagnostics: every record in memory, oldest first, or
// "Diagnostic indisponible." when the lock is poisoned.
std::expected<Json, std::string> diagnostics_answer(const App& app);

}  // namespace velmo::core
