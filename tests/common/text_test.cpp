/*
 * Pins down the text helpers with byte-level examples: repairing UTF-8, trimming, ASCII case,
 * counting characters and reading decimal numbers. The inputs sit on the borders where a byte-wise
 * or locale-dependent version would differ. Broken UTF-8 is replaced by utf8_lossy() but left as
 * it is by the trimming functions.
 */
#include "common/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmo {
namespace {

// U+FFFD, the Unicode replacement character, in its three UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\xFFb" would be read as one number.
  const std::vector<Case> cases = {
      {"Mac de Zoé", "Mac de Zoé"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte character kept
      {"a\xFF"
       "b",
       "a" + replacement + "b"},  // invalid byte
      {"\xC3", replacement},      // truncated at the end
      {"\xE2\x82"
       "x",
       replacement + "x"},                                        // truncated prefix is one replacement
      {"\xC0\xAF", replacement + replacement},                    // overlong form
      {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // No input here contains U+FFFD itself, so text is valid exactly when the repair leaves it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(TrimUnicodeSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n Mac \n"), "Mac");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0"
                               "Mac\xE3\x80\x80"),
            "Mac");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode_space("\xE2\x80\xA8"
                               "a b\xE2\x80\xA9"),
            "a b");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"
                               "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space(" \n "), "");
  EXPECT_EQ(first_word("  14.2 extra"), "14.2");
  EXPECT_EQ(first_word("\t"), "");
  // Broken bytes are never white space, and nothing reads past them.
  EXPECT_EQ(trim_unicode_space("\xF8\x83\x80\x80"
                               "a"),
            "\xF8\x83\x80\x80"
            "a");
  // The first two bytes of an ideographic space, without the third, are kept, while the plain
  // space in front is trimmed.
  EXPECT_EQ(trim_unicode_space(" a\xE3\x80"), "a\xE3\x80");
  EXPECT_EQ(first_word("\xFF\xFE"
                       "ab cd"),
            "\xFF\xFE"
            "ab");
}

TEST(AsciiCase, LowersAsciiLettersOnly) {
  // Only the T of the first word changes; É lies outside ASCII and stays as it is.
  EXPECT_EQ(ascii_lowercase("ÉTÉ Mac-OS 14"), "ÉtÉ mac-os 14");
  EXPECT_TRUE(equals_ascii_case_insensitive("%2E", "%2e"));
  EXPECT_TRUE(equals_ascii_case_insensitive("XN--", "xn--"));
  EXPECT_FALSE(equals_ascii_case_insensitive("É", "é"));
  EXPECT_FALSE(equals_ascii_case_insensitive("ab", "abc"));
}

TEST(FirstCharacters, CountsCharactersNotBytes) {
  EXPECT_EQ(first_characters("éàü", 2), "éà");
  EXPECT_EQ(first_characters("ab", 5), "ab");
  EXPECT_EQ(first_characters("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(first_characters("abc", 0), "");
}

TEST(WithoutControlCharacters, DropsC0DeleteAndC1) {
  // U+0085 and U+009F are C1 controls and go; U+00A0 lies just past that range and stays.
  EXPECT_EQ(without_control_characters("a\tb\nc\x7F"
                                       "d\xC2\x85"
                                       "e\xC2\x9F"
                                       "f\xC2\xA0"
                                       "g"),
            "abcdef\xC2\xA0"
            "g");
  EXPECT_EQ(without_control_characters(std::string("x\0y", 3)), "xy");
}

TEST(ParseUnsignedDecimal, AcceptsOnlyDigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_unsigned_decimal("17179869184"), 17179869184u);
  EXPECT_EQ(parse_unsigned_decimal("+42"), 42u);
  // The largest 64-bit value is accepted; one more, in the list below, gives nullopt instead of
  // wrapping to 0.
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "12 GB", " 12", "1_000", "0x10", "++1"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
  // The same border for 32 bits: 4294967295 fits and 4294967296 is refused, not cut down.
  EXPECT_EQ(parse_unsigned_decimal32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned_decimal32("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace velmo
