#include "engine/local_stop_marker.h"

#include "common/failure.h"
#include "common/files.h"
#include "common/json.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/diagnostics.h"
#include "engine/capture_policy.h"
#include "engine/engine_texts.h"

namespace velmo::engine {
namespace {

constexpr std::size_t max_marker_bytes = 65'536;

// False when the file does not exist or its metadata cannot be read.
bool has_metadata(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> parse_local_stop_marker(std::string_view text) {
  // JSON allows exactly space, tab, line feed and carriage return around a value.
  auto value = parse_json_strict(text);
  if (!value) return Failure(local_stop_invalid_text);
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Failure(local_stop_invalid_text);
  return std::optional<std::string>(value->get<std::string>());
}

std::expected<std::optional<std::string>, std::string> read_local_stop_marker(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / local_stop_marker_name;
  if (!has_metadata(path)) return std::optional<std::string>();
  auto text = read_file_capped(path, max_marker_bytes);
  if (!text) {
    if (text.error().kind == FileError::Kind::TooLarge) return Failure(local_stop_invalid_text);
    return Failure(local_stop_unreadable_text);
  }
  return parse_local_stop_marker(*text);
}

bool fits_local_stop_marker(std::string_view session_id) {
  // Each byte takes at most six in the JSON text (a \u escape); only then is the text made.
  if (session_id.size() + 2 <= max_marker_bytes / 6) return true;
  return to_json_text(Json(std::string(session_id))).size() <= max_marker_bytes;
}

bool write_local_stop_marker(const std::filesystem::path& folder, std::string_view session_id) {
  AtomicWriteOptions options;
  options.sibling_extension = "json.pending";
  return write_file_atomic(folder / local_stop_marker_name, to_json_text(Json(std::string(session_id))), options)
      .has_value();
}

std::expected<void, std::string> restore_local_stop(const core::App& app) {
  auto& policy = capture_policy_state(app);
  const auto folder = core::app_data_folder(app);
  if (!folder) return std::unexpected(folder.error());
  if (!has_metadata(*folder / local_stop_marker_name)) return {};
  auto marker = read_local_stop_marker(*folder);
  if (!marker) {
    // The user did stop an assistance: which one is lost, the stop is not.
    {
      auto unknown = policy.stop_of_unknown_session.lock();
      if (!unknown) return Failure(local_state_locked_text);
      *unknown = true;
    }
    const bool kept = keep_damaged_entry_aside(*folder / local_stop_marker_name, core::now_ms(app)).has_value();
    core::record_diagnostic(app, "LOCAL_STOP", kept ? "DAMAGED_KEPT" : "DAMAGED");
    return {};
  }
  auto stopped = policy.stopped_session_id.lock();
  if (!stopped) return Failure(local_state_locked_text);
  *stopped = std::move(*marker);
  return {};
}

void settle_unknown_local_stop(const core::App& app, const std::optional<std::string>& reported_session_id) {
  auto& policy = capture_policy_state(app);
  {
    auto unknown = policy.stop_of_unknown_session.lock();
    if (!unknown || !*unknown) return;
    *unknown = false;
  }
  // No session reported at the first attempt (none, or no answer): the stop is over, so a
  // session that comes later, however late, is never taken for the one that was stopped.
  if (!reported_session_id) return;
  if (auto stopped = policy.stopped_session_id.lock()) *stopped = *reported_session_id;
  // A damaged marker that could not be moved aside is never written over; memory holds the
  // stop either way.
  const auto folder = core::app_data_folder(app);
  if (!folder || has_metadata(*folder / local_stop_marker_name) || !fits_local_stop_marker(*reported_session_id))
    return;
  (void)write_local_stop_marker(*folder, *reported_session_id);
}

}  // namespace velmo::engine
