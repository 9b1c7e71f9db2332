// The start-up load of computer care's state (the set-up hook's first step): the
// preferences (or the first preferences, with launch at login chosen by the marker file
// and the command line), the last health snapshot while it is fresh, and the notification
// centre.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "health/device_health.h"
#include "health/health_texts.h"

namespace velmo::health {

inline constexpr std::string_view health_file_name = "dudadu-health.json";
inline constexpr std::string_view first_start_marker_name = "dudadu-first-start-autostart";
inline constexpr std::uint32_t collected_schema_version = 4;

// Launch at login at first start: off when the marker's text, trimmed, is exactly "0" or
// when an argument is exactly "--no-autostart"; on otherwise.
bool first_start_autostart(std::optional<std::string_view> marker, const std::vector<std::string>& arguments);

// A stored snapshot is reused when its schema is the collector's, it is at most one
// minute ahead of `now_ms` and less than 24 hours old.
bool is_fresh_snapshot(const DeviceHealth& snapshot, std::uint64_t now_ms);

// The data folder's text, "Préférences locales illisibles ; partage suspendu.",
// "Préférences invalides.", the first save's text, or "Préférences indisponibles.",
// "État indisponible.", "Notifications indisponibles." (poisoned locks): the first of
// them. Past the data folder, a failed step does not stop the later ones: the last
// snapshot and the notices load even when the preferences could not be. A missing or
// unreadable health or notices file is no error.
std::expected<void, std::string> load_health_state(const core::App& app);

}  // namespace velmo::health
