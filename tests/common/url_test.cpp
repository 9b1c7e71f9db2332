#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmo {
namespace {

struct HrefCase {
  const char* input;
  std::optional<std::string> href;  // nullopt: the parse must fail
};

// Serialisations as the WHATWG URL Standard gives them (absolute URLs, no base).
const HrefCase kHrefCases[] = {
    // Case, default ports, empty port, port range.
    {"https://EXAMPLE.com", "https://example.com/"},
    {"HTTPS://Example.COM:443/", "https://example.com/"},
    {"https://example.com:8443", "https://example.com:8443/"},
    {"http://example.com:80/a", "http://example.com/a"},
    {"http://example.com:0080/", "http://example.com/"},
    {"https://example.com:/", "https://example.com/"},
    {"wss://x:443", "wss://x/"},
    {"https://example.com:65535", "https://example.com:65535/"},
    {"https://example.com:65536", std::nullopt},
    {"https://example.com:12a", std::nullopt},
    // Blanks, controls, tabs and newlines.
    {"  \t https://example.com/ \n", "https://example.com/"},
    {"\x01https://example.com/\x1f", "https://example.com/"},
    {"ht\ttps://exa\nmple.com/p\rath", "https://example.com/path"},
    // Paths: dot segments, percent-encoding, backslashes, slashes.
    {"https://example.com/a/./b/../c", "https://example.com/a/c"},
    {"https://example.com/a/%2e%2E/c", "https://example.com/c"},
    {"https://example.com/..", "https://example.com/"},
    {"https://example.com/a/..", "https://example.com/"},
    {"https://example.com/a/.", "https://example.com/a/"},
    {"https://example.com/a b<>\"`{}^|", "https://example.com/a%20b%3C%3E%22%60%7B%7D%5E|"},
    {"https://example.com/a%2fb", "https://example.com/a%2fb"},
    {"https://example.com//", "https://example.com//"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
    {"https:example.com", "https://example.com/"},
    {"https:///example.com", "https://example.com/"},
    {"HTTPS://example.com/\xC3\xBC?\xC3\xBC#\xC3\xBC", "https://example.com/%C3%BC?%C3%BC#%C3%BC"},
    {"https://example.com/\xFF", "https://example.com/%EF%BF%BD"},
    // Query and fragment: present-but-empty stays, encode sets differ by scheme.
    {"https://example.com/?", "https://example.com/?"},
    {"https://example.com/#", "https://example.com/#"},
    {"https://example.com?#", "https://example.com/?#"},
    {"https://example.com/?q=a b'\"<>", "https://example.com/?q=a%20b%27%22%3C%3E"},
    {"foo://example.com/?q='", "foo://example.com/?q='"},
    {"https://example.com/#a b`<>\"", "https://example.com/#a%20b%60%3C%3E%22"},
    {"https://x/?a=b&c=d#f?g", "https://x/?a=b&c=d#f?g"},
    // User information.
    {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/"},
    {"https://us@er@example.com/", "https://us%40er@example.com/"},
    {"https://@example.com", "https://example.com/"},
    {"https://:@example.com", "https://example.com/"},
    {"https://user@/x", std::nullopt},
    // IPv4 in all the forms the host parser reads.
    {"https://0x7f.1/", "https://127.0.0.1/"},
    {"https://0177.0.0.1", "https://127.0.0.1/"},
    {"https://2130706433", "https://127.0.0.1/"},
    {"https://4294967295", "https://255.255.255.255/"},
    {"https://127.0.0.1.", "https://127.0.0.1/"},
    {"https://0x", "https://0.0.0.0/"},
    {"https://4294967296", std::nullopt},
    {"https://256.0.0.1", std::nullopt},
    {"https://1.2.3.4.5", std::nullopt},
    {"https://1.2.3.08", std::nullopt},
    {"https://foo.09", std::nullopt},
    // IPv6: compressed serialisation, embedded IPv4, malformed forms.
    {"https://[::1]:8443/", "https://[::1]:8443/"},
    {"https://[0:0:0:0:0:0:0:1]", "https://[::1]/"},
    {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]/"},
    {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]/"},
    {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]/"},
    {"https://[1::2::3]", std::nullopt},
    {"https://[::1", std::nullopt},
    {"https://[::1.2.3]", std::nullopt},
    {"https://[g::1]", std::nullopt},
    // Domains: forbidden code points, percent-decoding, IDNA.
    {"https://", std::nullopt},
    {"https://exa mple.com", std::nullopt},
    {"https://exa%20mple.com", std::nullopt},
    {"https://exa<mple.com", std::nullopt},
    {"https://exa^mple.com", std::nullopt},
    {"https://%zz.com", std::nullopt},
    {"https://ex%41mple.com", "https://example.com/"},
    {"https://a..b/", "https://a..b/"},
    {"https://b\xC3\xBC"
     "cher.de",
     "https://xn--bcher-kva.de/"},
    {"https://B\xC3\x9C"
     "CHER.de",
     "https://xn--bcher-kva.de/"},
    {"https://\xEF\xBC\xA7\xEF\xBC\xAF.com", "https://go.com/"},
    {"https://%C3%BC.de", "https://xn--tda.de/"},
    {"https://XN--BCHER-KVA.de", "https://xn--bcher-kva.de/"},
    {"https://b\xC3\xBC"
     "cher.de.",
     "https://xn--bcher-kva.de./"},
    {"https://%ff.de", std::nullopt},
    {"https://a%00b", std::nullopt},
    // A NUL among non-ASCII letters fails too; it must not cut the host short.
    {"https://mon.velmo.fr%00\xC3\xA9.evil.com/", std::nullopt},
    {"https://\xC3\xA9%00.evil.com/", std::nullopt},
    // Other schemes: opaque paths, opaque hosts, file URLs.
    {"mailto:someone@example.com", "mailto:someone@example.com"},
    {"tel:+33 1 23", "tel:+33 1 23"},
    {"foo://Host/a", "foo://Host/a"},
    {"foo://", "foo://"},
    {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
    {"file:///C:/x/../..", "file:///C:/"},
    {"file://localhost/etc", "file:///etc"},
    // Not URLs.
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"velmo", std::nullopt},
    {"//example.com", std::nullopt},
    {"1http://x", std::nullopt},
    {"mon.velmo.fr", std::nullopt},
};

TEST(UrlTest, SerialisesAsTheStandardSays) {
  for (const auto& c : kHrefCases) {
    const auto url = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.has_value()) << "input: " << c.input << " parsed as " << url->serialize();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << "input: " << c.input;
    EXPECT_EQ(url->serialize(), *c.href) << "input: " << c.input;
    // A serialisation parses back to itself.
    const auto again = parse_url(url->serialize());
    ASSERT_TRUE(again.has_value()) << "reparse of " << *c.href;
    EXPECT_EQ(again->serialize(), *c.href);
  }
}

TEST(UrlTest, KeepsComponentsApart) {
  const auto url = parse_url("https://us%65r:p%40ss@Example.com:8443/a/b?x=1&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->path_and_query(), "/a/b?x=1&y");
  EXPECT_EQ(url->origin(), "https://example.com:8443");

  const auto bare = parse_url("https://example.com:443");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->port.has_value());
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
  EXPECT_EQ(bare->path, "/");

  const auto empty_parts = parse_url("https://example.com/?#");
  ASSERT_TRUE(empty_parts);
  EXPECT_EQ(empty_parts->query, "");
  EXPECT_EQ(empty_parts->fragment, "");
}

TEST(UrlTest, OtherSchemesParseWithTheirSchemeAndANullOrigin) {
  const auto mail = parse_url("MAILTO:support@velmo.fr?subject=Aide");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->scheme, "mailto");
  EXPECT_TRUE(mail->opaque_path);
  EXPECT_FALSE(mail->has_host);
  EXPECT_EQ(mail->path, "support@velmo.fr");
  EXPECT_EQ(mail->query, "subject=Aide");
  EXPECT_EQ(mail->origin(), "null");
  EXPECT_FALSE(mail->is_special());

  const auto tel = parse_url("tel:+33123456789");
  ASSERT_TRUE(tel);
  EXPECT_EQ(tel->scheme, "tel");
  EXPECT_EQ(tel->origin(), "null");

  EXPECT_EQ(parse_url("http://[::1]:29300/x")->origin(), "http://[::1]:29300");
}

TEST(FormEncodingTest, EncodesPairsAsApplicationXWwwFormUrlencoded) {
  EXPECT_EQ(form_urlencoded_encode({{"poste", "Mon Mac"}, {"chemin", "Dudadu/Notes de r\xC3\xA9union.txt"}}),
            "poste=Mon+Mac&chemin=Dudadu%2FNotes+de+r%C3%A9union.txt");
  // Only letters, digits and "*-._" stay as they are.
  EXPECT_EQ(form_urlencoded_encode({{"k", "*-._~!'()&=+%"}}), "k=*-._%7E%21%27%28%29%26%3D%2B%25");
  EXPECT_EQ(form_urlencoded_encode({}), "");
  EXPECT_EQ(form_urlencoded_encode({{"", ""}}), "=");
}

TEST(FormEncodingTest, ParsesWhatItEncodesAndToleratesOddInput) {
  const FormPairs pairs = {{"a b", "c&d=e"}, {"\xC3\xA9t\xC3\xA9", "+%"}, {"empty", ""}};
  EXPECT_EQ(form_urlencoded_parse(form_urlencoded_encode(pairs)), pairs);

  const FormPairs odd = {{"a", "1"}, {"b", "  x"}, {"c", ""}, {"", "d"}, {"e", "%zz"}, {"f", "\xEF\xBF\xBD"}};
  EXPECT_EQ(form_urlencoded_parse("a=1&&b=%20+x&c&=d&e=%zz&f=%ff"), odd);
  EXPECT_TRUE(form_urlencoded_parse("").empty());
}

TEST(PercentEncodingTest, EncodesByTheChosenSet) {
  EXPECT_EQ(percent_encode_component("a b&c/d?e=f+g"), "a%20b%26c%2Fd%3Fe%3Df%2Bg");
  EXPECT_EQ(percent_encode("a b/c?d", EncodeSet::Path), "a%20b/c%3Fd");
  EXPECT_EQ(percent_encode("a b'c", EncodeSet::Query), "a%20b'c");
  EXPECT_EQ(percent_encode("a b'c", EncodeSet::SpecialQuery), "a%20b%27c");
  EXPECT_EQ(percent_encode(std::string("\x00\x7F\xC3\xA9", 4), EncodeSet::C0Control), "%00%7F%C3%A9");
  EXPECT_EQ(percent_decode("%41%4a%zz%4"), "AJ%zz%4");
}

}  // namespace
}  // namespace velmo
