/*
 * Decides whether an offered release may be downloaded by the running build. The channel, taken
 * from the App or from the build settings, supplies the origin, the identifier and the running
 * version. judge_offer compares the versions first, then holds the download address against the
 * feed's base address and the release document against the channel. The only state kept here is
 * the built-in channel.
 */
#include "updates/update_channel.h"

#include <charconv>

#include "build_config.h"
#include "common/url.h"
#include "core/server_origin.h"

namespace velmo::updates {
namespace {

bool is_decimal(std::string_view text) {
  // At most nine digits: 999,999,999 fits in 32 bits, so from_chars in read_part cannot overflow
  // and its result needs no test.
  return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint32_t> read_part(std::string_view text) {
  if (!is_decimal(text)) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The rules on the download address, in their order; the raw text is looked at too, as
// the URL parser would quietly resolve "%2e%2e" and "/../" away.
bool destination_is_allowed(const Url& base, std::string_view address) {
  const auto url = parse_url(address);
  if (!url || url->scheme != "https") return false;
  if (url->origin() != base.origin()) return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  if (url->query || url->fragment) return false;
  // The feed folder ends with a slash, so a sibling such as "/downloads/velmo-dudadu-old/" does
  // not match the prefix.
  if (!url->path.starts_with(base.path)) return false;
  if (url->path.find('%') != std::string::npos || address.find('%') != std::string_view::npos) return false;
  if (url->path.find("/../") != std::string::npos || address.find("/../") != std::string_view::npos) return false;
  return url->path.ends_with(archive_suffix);
}

bool is_text_member(const Json& document, std::string_view key, std::string_view expected) {
  if (!document.is_object()) return false;
  const auto member = document.find(std::string(key));
  return member != document.end() && member->is_string() && member->get<std::string>() == expected;
}

}  // namespace

UpdateChannel built_in_channel() {
  UpdateChannel channel;
  // Without a valid origin the field stays empty, and feed_base_address then gives an empty text.
  if (auto origin = core::server_origin()) channel.origin = std::move(*origin);
  channel.bundle_identifier = std::string(build::bundle_identifier);
  channel.running_version = std::string(build::version);
  return channel;
}

const UpdateChannel& update_channel(const core::App& app) {
  if (const auto* placed = app.find<const UpdateChannel>()) return *placed;
  // Built on the first call that finds no placed channel, then shared for the life of the process,
  // so the returned reference stays valid.
  static const UpdateChannel built_in = built_in_channel();
  return built_in;
}

std::string feed_base_address(const UpdateChannel& channel) {
  if (!channel.origin) return {};
  return *channel.origin + std::string(feed_folder);
}

std::optional<Version> parse_version(std::string_view text) {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = read_part(text.substr(0, first));
  const auto minor = read_part(text.substr(first + 1, second - first - 1));
  const auto patch = read_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

OfferVerdict judge_offer(const UpdateChannel& channel, const platform::UpdateOffer& offer) {
  const auto running = parse_version(channel.running_version);
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.0.
  const auto offered = parse_version(offer.version);
  // The running version or an older one is no update: the feed may still list a release
  // this computer has already passed, and that is not a fault of the channel.
  if (running && offered && *offered <= *running) return OfferVerdict::NotNewer;

  const auto base = parse_url(feed_base_address(channel));
  if (!base) return OfferVerdict::BreaksRule;
  if (!destination_is_allowed(*base, offer.download_url)) return OfferVerdict::BreaksRule;
  if (!is_text_member(offer.release, "environment", "production")) return OfferVerdict::BreaksRule;
  if (!is_text_member(offer.release, "identifier", channel.bundle_identifier)) return OfferVerdict::BreaksRule;
  // An unreadable version skips the comparison above and is refused here, so Accept implies two
  // readable versions with the offered one strictly newer.
  if (!running || !offered) return OfferVerdict::BreaksRule;
  return OfferVerdict::Accept;
}

}  // namespace velmo::updates
