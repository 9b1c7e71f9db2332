/*
 * Builds version 4 UUIDs from 16 random bytes, as bare hexadecimal or with hyphens; if no random
 * bytes are available, both functions return nullopt.
 */
#include "common/uuid.h"

#include "common/crypto.h"
#include "common/encoding.h"

namespace velmo {

std::optional<std::string> uuid_v4_simple() {
  auto bytes = crypto::random_bytes(16);
  if (!bytes) return std::nullopt;
  (*bytes)[6] = static_cast<char>((static_cast<unsigned char>((*bytes)[6]) & 0x0F) | 0x40);
  (*bytes)[8] = static_cast<char>((static_cast<unsigned char>((*bytes)[8]) & 0x3F) | 0x80);
  return hex_lower(*bytes);
}

std::optional<std::string> uuid_v4() {
  auto simple = uuid_v4_simple();
  if (!simple) return std::nullopt;
  const std::string& s = *simple;
  // Cuts the 32 digits into groups of 8-4-4-4-12.
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

}  // namespace velmo
