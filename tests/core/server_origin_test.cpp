/*
 * Runs one table of inputs through `validate_server_origin` twice, first against the expected text
 * and then feeding every accepted origin back in. Accepted origins and refusal texts share one
 * string column, so the first test tells them apart by comparing with the two refusal constants.
 * The last two tests check the origin built into the program and the settings of the backend HTTP
 * client, and send no request.
 */
#include "core/server_origin.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace velmo::core {
namespace {

struct OriginCase {
  const char* input;
  const char* answer;  // the origin, or one of the two refusal texts
};

constexpr const char* kInvalid = "Adresse Velmo invalide.";
constexpr const char* kHttps = "Velmo Remote exige une origine HTTPS valide ; HTTP local est réservé au développement.";

// Port 443 is dropped as the https default while 8443 stays. Trimming covers Unicode spaces too,
// here U+00A0 and U+3000. The IDN literal is split after \xBC because the "c" that follows is a
// hex digit and would be read into the escape.
const OriginCase kOriginCases[] = {
    {"https://mon.velmo.fr", "https://mon.velmo.fr"},
    {"  https://mon.velmo.fr \t\n", "https://mon.velmo.fr"},
    {"\xC2\xA0https://mon.velmo.fr\xE3\x80\x80", "https://mon.velmo.fr"},
    {"HTTPS://Mon.Velmo.FR", "https://mon.velmo.fr"},
    {"https://mon.velmo.fr/", "https://mon.velmo.fr"},
    {"https://mon.velmo.fr:443", "https://mon.velmo.fr"},
    {"https://mon.velmo.fr:443/", "https://mon.velmo.fr"},
    {"https://mon.velmo.fr:8443/", "https://mon.velmo.fr:8443"},
    {"https://127.0.0.1:29300", "https://127.0.0.1:29300"},
    {"https://[::1]:29300/", "https://[::1]:29300"},
    {"https://b\xC3\xBC"
     "cher.de",
     "https://xn--bcher-kva.de"},
    // Anything but a bare https origin.
    {"https://mon.velmo.fr//", kHttps},
    {"https://mon.velmo.fr/x", kHttps},
    {"https://mon.velmo.fr/x/", kHttps},
    {"https://mon.velmo.fr?", kHttps},
    {"https://mon.velmo.fr/?a=1", kHttps},
    {"https://mon.velmo.fr#", kHttps},
    {"https://mon.velmo.fr/#top", kHttps},
    {"https://user@mon.velmo.fr", kHttps},
    {"https://:secret@mon.velmo.fr", kHttps},
    {"http://mon.velmo.fr", kHttps},
    {"http://127.0.0.1:29300", kHttps},
    {"http://localhost", kHttps},
    {"http://[::1]", kHttps},
    {"ftp://mon.velmo.fr", kHttps},
    {"mailto:support@velmo.fr", kHttps},
    // Not URLs at all.
    {"", kInvalid},
    {"   ", kInvalid},
    {"velmo", kInvalid},
    {"mon.velmo.fr", kInvalid},
    {"https://", kInvalid},
    {"https://mon velmo.fr", kInvalid},
    {"https://mon.velmo.fr:99999", kInvalid},
};

TEST(ServerOriginTest, AcceptsOnlyBareHttpsOriginsInCanonicalForm) {
  for (const auto& c : kOriginCases) {
    const auto answer = validate_server_origin(c.input);
    // A refusal puts its error text in `got`, so one comparison covers both outcomes.
    const std::string got = answer ? *answer : answer.error();
    EXPECT_EQ(got, c.answer) << "input: \"" << c.input << "\"";
    // Text alone is not enough: a refusal text handed back as a value would pass the check above,
    // so the state of the result must agree with it.
    const bool refused = got == kInvalid || got == kHttps;
    EXPECT_EQ(answer.has_value(), !refused) << "input: \"" << c.input << "\"";
  }
}

TEST(ServerOriginTest, ValidatedOriginIsStable) {
  // Callers compare validated origins byte for byte: validating again changes nothing.
  for (const auto& c : kOriginCases) {
    const auto answer = validate_server_origin(c.input);
    if (!answer) continue;
    EXPECT_EQ(validate_server_origin(*answer), answer) << *answer;
  }
}

TEST(ServerOriginTest, BuiltInOriginIsValid) {
  const auto origin = server_origin();
  ASSERT_TRUE(origin.has_value()) << origin.error();
  EXPECT_EQ(*origin, validate_server_origin(build::server_origin).value());
  EXPECT_TRUE(origin->starts_with("https://"));
  EXPECT_FALSE(origin->ends_with("/"));
}

TEST(ServerOriginTest, BackendClientHasTheFixedLimits) {
  const auto client = build_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->settings().connect_timeout, http::Milliseconds(3000));
  EXPECT_EQ(client->settings().total_timeout, http::Milliseconds(6000));
  EXPECT_FALSE(client->settings().follow_redirects);
  EXPECT_FALSE(client->settings().allow_http_loopback);

  // The request is only built, never sent, so nothing has to listen on port 1. It must start
  // without headers or body.
  const auto request = new_backend_request("POST", "https://127.0.0.1:1/api/agent/heartbeat");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://127.0.0.1:1/api/agent/heartbeat");
  EXPECT_TRUE(request.headers.empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(request.body));
}

}  // namespace
}  // namespace velmo::core
