// About turns: the TLS link to the relay is libnice's, and libnice accepts whatever
// certificate the relay shows: neither the chain (against trusted roots) nor the name is
// checked. What a false relay could do is limited: it never gets the password (TURN's
// long-term credentials sign each request), and the media and data channel are encrypted
// end to end by DTLS, whose fingerprints come through the signalling; it would see the
// addresses and the amount of traffic.
#include "platform/linux/rtc/ice_servers.h"

#include <algorithm>
#include <charconv>

#include "common/failure.h"

namespace velmo::platform::rtc {
namespace {

struct ParsedUrl {
  std::string scheme;  // stun, turn, turns
  std::string host;    // brackets kept for IPv6
  int port = 0;
  std::string transport;  // relays only: udp or tcp
};

bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool ipv6_character(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  ParsedUrl out;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected("no scheme in " + std::string(url));
  out.scheme = std::string(url.substr(0, colon));
  if (out.scheme != "stun" && out.scheme != "turn" && out.scheme != "turns") {
    return std::unexpected("unsupported scheme in " + std::string(url));
  }
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string_view port_text;
  bool has_port = false;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close < 3) return std::unexpected("bad host in " + std::string(url));
    const std::string_view inside = rest.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), ipv6_character)) {
      return std::unexpected("bad host in " + std::string(url));
    }
    out.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected("bad host in " + std::string(url));
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t port_colon = rest.find(':');
    out.host = std::string(rest.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = rest.substr(port_colon + 1);
      has_port = true;
    }
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), host_character)) {
      return std::unexpected("bad host in " + std::string(url));
    }
  }
  out.port = out.scheme == "turns" ? 5349 : 3478;
  if (has_port) {
    int port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return std::unexpected("bad port in " + std::string(url));
    }
    out.port = port;
  }
  if (out.scheme == "stun") {
    if (!query.empty()) return std::unexpected("a stun address takes no parameter: " + std::string(url));
    return out;
  }
  out.transport = out.scheme == "turns" ? "tcp" : "udp";
  if (!query.empty()) {
    if (query != "transport=udp" && query != "transport=tcp") {
      return std::unexpected("bad transport in " + std::string(url));
    }
    out.transport = std::string(query.substr(10));
    if (out.scheme == "turns" && out.transport == "udp") {
      return std::unexpected("a turns relay runs over tcp: " + std::string(url));
    }
  }
  return out;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

std::expected<IceServerConfig, std::string> webrtcbin_ice_servers(const Json& servers) {
  IceServerConfig config;
  if (servers.is_null()) return config;
  if (!servers.is_array()) return Failure("iceServers is not a list");
  for (const Json& server : servers) {
    if (!server.is_object()) return Failure("an ICE server is not an object");
    std::vector<std::string> urls;
    const auto found = server.find("urls");
    if (found != server.end() && found->is_string()) {
      urls.push_back(found->get<std::string>());
    } else if (found != server.end() && found->is_array() && !found->empty()) {
      for (const Json& url : *found) {
        if (!url.is_string()) return Failure("an ICE server address is not a string");
        urls.push_back(url.get<std::string>());
      }
    } else {
      return Failure("an ICE server has no urls");
    }
    const auto username = string_member(server, "username");
    const auto credential = string_member(server, "credential");
    for (const std::string& url : urls) {
      auto parsed = parse_url(url);
      if (!parsed) return std::unexpected(parsed.error());
      const std::string place = parsed->host + ":" + std::to_string(parsed->port);
      if (parsed->scheme == "stun") {
        if (!config.stun) config.stun = "stun://" + place;
        continue;
      }
      if (!username || !credential) return std::unexpected("a relay needs a username and a credential: " + url);
      config.turn.push_back(parsed->scheme + "://" + percent_encode(*username) + ":" + percent_encode(*credential) +
                            "@" + place + "?transport=" + parsed->transport);
    }
  }
  return config;
}

}  // namespace velmo::platform::rtc
