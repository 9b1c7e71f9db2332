/*
 * Converts byte strings to and from base64 and hexadecimal text. Base64 encoding takes three bytes
 * at a time and finishes a shorter tail separately, while decoding strips the padding, checks the
 * length and then feeds six bits per character through a small bit buffer. Both decoders give
 * nullopt for the whole text at the first bad character, never a partial result.
 */
#include "common/encoding.h"

namespace velmo {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A character's position in the table is its six-bit value; -1 marks one outside the alphabet.
int digit_value(char c, std::string_view table) {
  const auto at = table.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool padded) {
  const std::string_view table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += table[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The missing low bytes count as zero, so the single byte "M" (0x4D) becomes "TQ", then "=="
  // when padded.
  unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += table[v >> 18 & 63];
  out += table[v >> 12 & 63];
  if (rest == 2) out += table[v >> 6 & 63];
  if (padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, bool padded) {
  const std::string_view table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::size_t pad = 0;
  // At most two signs are removed; a third stays in the text and is refused as outside the
  // alphabet.
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  if (padded && (text.size() + pad) % 4 != 0) return std::nullopt;
  if (!padded && pad != 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  // One character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  if (pad != 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = digit_value(c, table);
    if (v < 0) return std::nullopt;
    // Older bits simply shift out of the top; only the lowest `bits` bits are still waiting to be
    // written.
    buffer = buffer << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buffer >> bits & 0xFF);
    }
  }
  // "TQ" leaves four zero bits and passes; "TR" would decode to the same byte but leaves 0001 and
  // is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise shift to a negative index.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace velmo
