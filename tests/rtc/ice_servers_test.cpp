/*
 * Turns a page's iceServers list into the stun and turn addresses webrtcbin takes, and checks both
 * the exact text and the refusals. The helper builds one entry of such a list; the tests hand
 * lists to webrtcbin_ice_servers and read either its configuration or the lack of one. An absent
 * list is a valid configuration with no servers, while a malformed one gives no configuration.
 */
#include "platform/linux/rtc/ice_servers.h"

#include <gtest/gtest.h>

namespace velmo::platform::rtc {
namespace {

// Leaves an absent user name or credential out of the entry instead of writing null; the two
// "relay without" rows below depend on that.
Json server(Json urls, std::optional<std::string> username = std::nullopt,
            std::optional<std::string> credential = std::nullopt) {
  Json out{{"urls", std::move(urls)}};
  if (username) out["username"] = *username;
  if (credential) out["credential"] = *credential;
  return out;
}

TEST(IceServersTest, LeaseServersBecomeWebrtcbinAddresses) {
  const Json servers = Json::array({
      server("stun:stun.example.org"),
      server("stun:second.example.org:19302"),  // webrtcbin takes one: the first stays
      server(Json::array(
                 {"turn:127.0.0.1:3478?transport=udp", "turn:[::1]:3479?transport=tcp", "turns:relay.example.org"}),
             "user@space", "p:ss/w%rd é"),
  });
  const auto config = webrtcbin_ice_servers(servers);
  ASSERT_TRUE(config.has_value()) << config.error();
  // The entry names no port, so STUN's default 3478 is filled in.
  EXPECT_EQ(config->stun, "stun://stun.example.org:3478");
  ASSERT_EQ(config->turn.size(), 3u);
  // Reserved bytes are percent-encoded, so that '@', ':' and '/' inside a name or password cannot
  // end it early; é becomes its two UTF-8 bytes, C3 A9. The bare ':' is the separator.
  const std::string credentials = "user%40space:p%3Ass%2Fw%25rd%20%C3%A9@";
  EXPECT_EQ(config->turn[0], "turn://" + credentials + "127.0.0.1:3478?transport=udp");
  EXPECT_EQ(config->turn[1], "turn://" + credentials + "[::1]:3479?transport=tcp");
  // Without port or transport, turns gets 5349 and tcp.
  EXPECT_EQ(config->turn[2], "turns://" + credentials + "relay.example.org:5349?transport=tcp");
}

TEST(IceServersTest, NoServersIsNoServer) {
  for (const Json& empty : {Json(), Json::array()}) {
    const auto config = webrtcbin_ice_servers(empty);
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->stun.has_value());
    EXPECT_TRUE(config->turn.empty());
  }
}

TEST(IceServersTest, MalformedServersAreRefused) {
  const struct {
    const char* what;
    Json servers;
  } cases[] = {
      {"not a list", Json::object()},
      {"entry not an object", Json::array({"stun:a"})},
      {"no urls", Json::array({Json::object()})},
      {"empty urls", Json::array({server(Json::array())})},
      {"url not a string", Json::array({server(Json::array({1}))})},
      {"unknown scheme", Json::array({server("http://a")})},
      {"no scheme", Json::array({server("example.org")})},
      {"no host", Json::array({server("stun:")})},
      {"bad host", Json::array({server("stun:exa mple")})},
      {"bad port", Json::array({server("stun:a:0")})},
      {"port too large", Json::array({server("stun:a:65536")})},
      {"port not a number", Json::array({server("stun:a:x1")})},
      {"empty port", Json::array({server("stun:a:")})},
      {"stun with parameter", Json::array({server("stun:a?transport=udp")})},
      {"bad transport", Json::array({server("turn:a?transport=sctp", "u", "p")})},
      {"turns over udp", Json::array({server("turns:a?transport=udp", "u", "p")})},
      {"relay without user", Json::array({server("turn:a", std::nullopt, "p")})},
      {"relay without credential", Json::array({server("turn:a", "u")})},
      {"unclosed ipv6", Json::array({server("turn:[::1:3478", "u", "p")})},
  };
  for (const auto& entry : cases) {
    EXPECT_FALSE(webrtcbin_ice_servers(entry.servers).has_value()) << entry.what;
  }
}

}  // namespace
}  // namespace velmo::platform::rtc
