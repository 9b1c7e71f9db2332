// Which portal paths the page may open and which addresses the portal view may load.
#include <string>

#include <gtest/gtest.h>

#include "core/server_origin.h"
#include "web_view/portal_address.h"

namespace velmo::account_test {
namespace {

using web_view::allowed_portal_url;
using web_view::normalize_portal_path;

// Handed to allowed_portal_url as an argument, so the URL cases do not depend on the built-in
// origin.
constexpr std::string_view origin = "https://portal.example.test";

// A shared prefix is not enough: "/mon-velmox" starts with the root and is refused. Two dots or
// two slashes in a row are refused in the query as well as in the path, while an escaped dot is
// refused in the path alone. "/mon-velmo/%2" passes because a cut-off escape spells no dot, and
// "%41" because it spells another character.
TEST(PortalPath, AcceptsPagesUnderTheRootAndRefusesEverythingElse) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"/mon-velmo", true},
      {"/mon-velmo/", true},
      {"/mon-velmo/factures?page=2&tri=date", true},
      {"/mon-velmo/a.b-c_d/%41", true},
      {"/mon-velmo/compte?onglet=factures.pdf&x=%2e", true},  // an escaped dot in the query stays harmless
      {"/mon-velmox", false},
      {"/mon-velm", false},
      {"/", false},
      {"", false},
      {"mon-velmo", false},
      {"/mon-velmo/a?b?c", false},
      {"/mon-velmo/a?b#c", false},
      {"/mon-velmo/a?b+c", false},
      {"/mon-velmo/a?b;c", false},
      {"/mon-velmo/a?b c", false},
      {"/mon-velmo/a b", false},
      {"/mon-velmo/../admin", false},
      {"/mon-velmo/a?x=..", false},
      {"/mon-velmo//evil", false},
      {"/mon-velmo/a?x=//", false},
      {"/mon-velmo/a\\b", false},
      {"/mon-velmo/\xc3\xa9", false},
      {"/mon-velmo/a?q=\xc3\xa9", false},
      // The engine reads an escaped dot as a dot segment and would leave /mon-velmo.
      {"/mon-velmo/%2e%2e/admin", false},
      {"/mon-velmo/%2E%2E/admin", false},
      {"/mon-velmo/.%2e/admin", false},
      {"/mon-velmo/%2e", false},
      {"/mon-velmo/%2", true},
  };
  for (const auto& [path, accepted] : cases) EXPECT_EQ(normalize_portal_path(path), accepted) << path;
}

// The limit covers the whole path, root included. The base is 11 bytes, so 289 letters make 300
// and pass, and 290 make 301 and fail.
TEST(PortalPath, ThreeHundredBytesIsTheLongestText) {
  const std::string base = "/mon-velmo/";
  EXPECT_TRUE(normalize_portal_path(base + std::string(300 - base.size(), 'a')));
  EXPECT_FALSE(normalize_portal_path(base + std::string(301 - base.size(), 'a')));
}

TEST(PortalOrigin, IsTheBuiltInOriginWithoutATrailingSlash) {
  const auto portal = web_view::portal_origin();
  // Ends the test before the dereference below when there is no origin.
  ASSERT_TRUE(portal);
  EXPECT_EQ(*portal, *core::server_origin());
  EXPECT_FALSE(portal->ends_with('/'));
}

// The path decides once scheme, host and port match the origin. "/tarifs" matches exactly, so
// "/tarifs/" is refused; "/cgv/2024" passes below "/cgv" while "/cgu/2024" does not; "/api/x"
// passes but a bare "/api" does not. Port 443 is the https default and counts as no port, while
// 8443 makes another origin.
TEST(AllowedPortalUrl, SortsAddressesOfThePortalOriginByTheirPath) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // A std::string, because operator+ does not join a string_view and a literal.
  const std::string o(origin);
  const Case cases[] = {
      {o + "/mon-velmo/factures", true},
      {o + "/mon-velmo/factures?x=%20", true},
      {o + "/dudadu/entree?ticket=1", true},
      {o + "/dudadu/entree/", false},
      {o + "/_next/static/app.js", true},
      {o + "/api/x", true},
      {o + "/api", false},
      {o + "/downloads/velmo.tar.gz", true},
      {o + "/cgv", true},
      {o + "/cgu", true},
      {o + "/cgv/2024", true},
      {o + "/cgu/2024", false},
      {o + "/tarifs", true},
      {o + "/tarifs/", false},
      {o + "/retractation", true},
      {o + "/confidentialite", true},
      {o + "/mentions-legales", true},
      {o + "/connexion", false},
      {o + "/", false},
      {"https://other.example.test/mon-velmo/factures", false},
      {"http://portal.example.test/mon-velmo/factures", false},
      {"https://portal.example.test:8443/mon-velmo/factures", false},
      {"https://portal.example.test:443/mon-velmo/factures", true},  // the default port is no port
      {"mailto:a@b.test", false},
      {"about:blank", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(allowed_portal_url(url, origin), allowed) << url;
}

}  // namespace
}  // namespace velmo::account_test
