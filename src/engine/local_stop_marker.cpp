#include "engine/local_stop_marker.h"


#include "common/files.h"
#include "common/json.h"
#include "core/data_folder.h"
#include "engine/capture_policy.h"

namespace velmo::engine {
namespace {

constexpr std::size_t max_marker_bytes = 65'536;
constexpr std::string_view unreadable = "Arrêt local illisible.";
constexpr std::string_view invalid = "Arrêt local invalide.";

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
  if (!value) return std::unexpected(std::string(invalid));
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(std::string(invalid));
  return std::optional<std::string>(value->get<std::string>());
}

std::expected<std::optional<std::string>, std::string> read_local_stop_marker(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / local_stop_marker_name;
  if (!has_metadata(path)) return std::optional<std::string>();
  auto text = read_file_capped(path, max_marker_bytes);
  if (!text) {
    if (text.error().kind == FileError::Kind::TooLarge) return std::unexpected(std::string(invalid));
    return std::unexpected(std::string(unreadable));
  }
  return parse_local_stop_marker(*text);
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
  if (!marker) return std::unexpected(marker.error());
  auto stopped = policy.stopped_session_id.lock();
  if (!stopped) return std::unexpected(std::string("État local verrouillé."));
  *stopped = std::move(*marker);
  return {};
}

}  // namespace velmo::engine
