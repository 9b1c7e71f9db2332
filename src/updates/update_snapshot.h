// What the page sees of the update state: the four visible fields, never the pending
// archive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "updates/updates_texts.h"

namespace velmo::updates {

struct UpdateSnapshot {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::uint64_t> last_check_at_ms;
  std::optional<std::string> error;
  bool operator==(const UpdateSnapshot&) const = default;
};

// Copied under the update lock.
std::expected<UpdateSnapshot, std::string> update_snapshot(const core::App& app);

// {status, version, lastCheckAtMs, error}; absent values as null.
Json write_update_snapshot(const UpdateSnapshot& snapshot);

core::CommandAnswer dudadu_update_snapshot(const core::CommandContext& context);

}  // namespace velmo::updates
