// Base64 (standard and URL-safe alphabets) and lower-case hexadecimal. Byte strings are
// held in std::string throughout the native side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool padded = true);
// Refuses characters outside the alphabet, bad padding and non-zero trailing bits.
// Padding is optional when `padded` is false and required when it is true.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         bool padded = true);

std::string hex_lower(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace velmo
