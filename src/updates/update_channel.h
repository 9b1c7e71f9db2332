// This build's update channel: where the feed lives, which offers it accepts and the limits
// of its requests. The channel rules are what stands between a release document and a
// download: same origin, the feed's folder, no tricks in the path, the production
// environment, this application's identifier and a strictly newer version.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "platform/self_update.h"

namespace velmo::updates {

inline constexpr std::string_view feed_folder = "/downloads/velmo-dudadu/";
inline constexpr std::string_view feed_document = "latest.json";
inline constexpr std::string_view archive_suffix = ".app.tar.gz";
inline constexpr std::uint64_t max_archive_bytes = 134'217'728;

struct UpdateChannel {
  std::optional<std::string> origin;  // the validated server origin; none when it is not valid
  std::string bundle_identifier;
  std::string running_version;
  std::chrono::milliseconds feed_timeout{20'000};
  std::chrono::milliseconds download_timeout{180'000};
};

// From the build settings.
UpdateChannel built_in_channel();

// The channel placed in the App (tests place one for their local provider), else the
// built-in one.
const UpdateChannel& update_channel(const core::App& app);

// The origin followed by "/downloads/velmo-dudadu/"; empty without an origin.
std::string feed_base_address(const UpdateChannel& channel);

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH", three decimal numbers and nothing else.
std::optional<Version> parse_version(std::string_view text);

enum class OfferVerdict {
  Accept,     // passes every rule
  NotNewer,   // the running version (or the feed names it): nothing to update
  BreaksRule  // another channel, a wrong destination, or an older version
};

OfferVerdict judge_offer(const UpdateChannel& channel, const platform::UpdateOffer& offer);

}  // namespace velmo::updates
