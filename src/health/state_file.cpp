/*
 * Reads and writes small JSON state files under one size limit, telling a file whose size cannot
 * be read from one that is refused.
 */
#include "health/state_file.h"

#include <system_error>

#include "common/failure.h"

namespace velmo::health {

std::variant<StateFileAbsent, StateFileRefused, std::string> read_state_bytes(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return StateFileAbsent{};
  if (size > state_file_max_bytes) return StateFileRefused{};
  // The limit is passed again because the file can grow after its size was read.
  auto bytes = read_file_capped(path, state_file_max_bytes);
  if (!bytes) return StateFileRefused{};
  return std::move(*bytes);
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& path, const Json& record) {
  const std::string text = to_json_text(record);
  // Checked before any write, so an oversized record leaves the existing file untouched.
  if (text.size() > state_file_max_bytes) return Failure(state_too_large_text);
  AtomicWriteOptions options;
  options.sibling_extension = "pending";
  if (!write_file_atomic(path, text, options)) return Failure(state_not_written_text);
  return {};
}

}  // namespace velmo::health
