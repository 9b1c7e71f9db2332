/*
 * Checks base64 in both alphabets, with and without padding, and hex in both directions. Decoding
 * is strict: input that is not an exact encoding gives an empty optional, not the part that could
 * be read. Alphabet and padding are chosen per call, so the same text may be accepted under one
 * choice and refused under another.
 */
#include "common/encoding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64, UrlSafeAndUnpadded) {
  // The bits split into the values 62, 63, 62, 63, the only two whose characters differ between
  // the alphabets.
  const std::string bytes = "\xFB\xFF\xBF";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::UrlSafe), bytes);
  EXPECT_EQ(base64_decode("+/+/", Base64Alphabet::UrlSafe), std::nullopt);
  EXPECT_EQ(base64_decode("-_-_"), std::nullopt);

  EXPECT_EQ(base64_encode("fo", Base64Alphabet::UrlSafe, false), "Zm8");
  EXPECT_EQ(base64_encode("f", Base64Alphabet::Standard, false), "Zg");
  EXPECT_EQ(base64_decode("Zm8", Base64Alphabet::UrlSafe, false), "fo");
  EXPECT_EQ(base64_decode("Zm8=", Base64Alphabet::UrlSafe, false), "fo");  // padding tolerated
  EXPECT_EQ(base64_decode("Zm8"), std::nullopt);                           // padding required
}

TEST(Base64, RefusesBadInput) {
  // "Zh==" and "Zm9=" have valid characters and lengths, but their unused low bits are not zero.
  // Accepting "Zh==" would give "f" a second spelling beside "Zg==".
  for (const char* bad :
       {"Zm9v!", "Zm9", "Zg=", "Zg===", "Z===", "Zm 9v", "Zm9v\n", "=Zm9", "Zm=v", "Zh==", "Zm9=", "Z"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  // Optional padding must still be complete if present: "Zg=" lacks its second sign.
  for (const char* bad : {"Z", "Zg=", "Zh", "Zm9v$"}) {
    EXPECT_EQ(base64_decode(bad, Base64Alphabet::UrlSafe, false), std::nullopt) << bad;
  }
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  EXPECT_EQ(hex_lower("foobar"), "666f6f626172");
  // Without the length 2, the leading zero byte would end the string at once.
  EXPECT_EQ(hex_lower(std::string("\x00\xFF", 2)), "00ff");
  EXPECT_EQ(hex_decode("666F6F626172"), "foobar");
  EXPECT_EQ(hex_decode(""), "");
  for (const char* bad : {"6", "6g", "0x00", " 00"}) EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velmo
