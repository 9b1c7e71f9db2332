// A lease's ICE servers in the form webrtcbin takes: one "stun://host:port" and any number
// of "turn://user:password@host:port?transport=udp|tcp" or "turns://..." addresses, the
// user and password percent-encoded.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmo::platform::rtc {

struct IceServerConfig {
  std::optional<std::string> stun;  // webrtcbin takes one: the first given
  std::vector<std::string> turn;
};

// `servers` is the page's iceServers array ([{urls: string|string[], username?,
// credential?}]). An error text (for an InvalidAccessError) when an entry is malformed: an
// unknown scheme, no host, a bad port or transport, a relay without its credentials.
std::expected<IceServerConfig, std::string> webrtcbin_ice_servers(const Json& servers);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
std::string percent_encode(std::string_view text);

}  // namespace velmo::platform::rtc
