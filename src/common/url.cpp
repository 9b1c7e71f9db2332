/*
 * Turns absolute URL text into a Url and back, and provides percent and form encoding. parse_url
 * cleans the text with preprocess, then Parser::run feeds it byte by byte to Parser::step, whose
 * states collect text in buffer_ and move the pointer back when the next state must read a byte
 * again. Host text goes to parse_host, which chooses between IPv6, opaque and domain handling and
 * reads a domain that ends in a number as IPv4. The host and path segments stay in Parser members
 * until run copies them into the result. append_encoded does the escaping for both the parser and
 * the public encoders.
 */
#include "common/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/text.h"

namespace velmo {
namespace {

// Lies outside 0..255, so no input byte, not even NUL or 0xFF, can be mistaken for the end.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Needs a digit that passed is_ascii_hex. Setting bit 0x20 folds case: 'F' (0x46) becomes 'f'
// (0x66), which gives 5 + 10 = 15.
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Only Component and FormUrlencoded contain '%', so the other sets leave escapes already in the
// text alone, while these two turn "%41" into "%2541".
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return in(" \"<>`");
    case EncodeSet::Query:
      return in(" \"#<>");
    case EncodeSet::SpecialQuery:
      return in(" \"#<>'");
    case EncodeSet::Path:
      return in(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
      return in(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
      return in(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::FormUrlencoded:
      return in(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

// Judges each byte on its own, so text may be passed in pieces, even one byte at a time as the
// parser does. U+00E9 (bytes C3 A9) becomes "%C3%A9" either way.
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // The space is also in the FormUrlencoded set, so this test must come first or it would be
    // written as "%20".
    if (set == EncodeSet::FormUrlencoded && c == ' ') {
      out.push_back('+');
    } else if (in_encode_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// --- Hosts -------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// '%' is refused here but not in opaque hosts: domains are checked after percent-decoding, whereas
// opaque hosts keep their escapes.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "a."
// gives "a" and "". The parts are views into `s`.
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Saturates far above any valid value so that huge numbers still fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the radix: "0x1F" is 31, "010" is 8, and a lone "0" stays decimal.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Reached only by a bare "0x", which counts as zero.
  if (s.empty()) return 0;
  // 2^40 is above 2^32, the largest limit parse_ipv4 uses, and 2^40 * 16 + 15 still fits 64 bits,
  // so the sum below cannot wrap.
  constexpr std::uint64_t kSaturation = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(kSaturation, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_on_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_on_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Only the last part may exceed one byte, because it fills all the bytes the others leave.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t weight = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) weight *= 256;
    address += numbers[i] * weight;
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Takes the text between the brackets. Pieces are stored from the left, `compress` remembers the
// index just after "::", and the pieces behind it are moved to the end afterwards.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      // The "::" itself uses up one piece, so eight written pieces plus a "::" run into the limit
      // of 8 above.
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // These digits were read as hexadecimal; step back to read them again as decimal.
      p -= length;
      // The dotted part fills two pieces, so it can start no later than index 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A further digit after a leading zero: "0" is accepted, "01" is not.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: "1.2" gives 1 * 0x100 + 2 = 0x0102. The
        // index therefore moves on only after the second and fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single trailing colon, as in "1:". "1::" gets past because another ':' follows.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end, last one first, leaving zeros between. For
    // "1::2", address[2] holds 2, compress is 2 and piece_index 3, so one swap puts the 2 into
    // address[7].
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and since `best` starts at 1 a
    // lone zero piece is not compressed.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // index 0 both are needed, as in "[::1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // Runs at least once, so a zero piece outside the compressed run is written as "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Decides whether libidn2 is used at all: for a byte outside ASCII or a label starting with "xn--"
// in any case. Other domains are merely lower-cased.
bool needs_idna(std::string_view domain) {
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  const auto labels = split_on_dots(domain);
  return std::any_of(labels.begin(), labels.end(), [](std::string_view label) {
    return label.size() >= 4 && equals_ascii_case_insensitive(label.substr(0, 4), "xn--");
  });
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (!needs_idna(domain)) {
    result = ascii_lowercase(domain);
  } else {
    // libidn2 reads a C string and would stop at a NUL ("%00"), mapping only the labels
    // before it. UTS46 keeps U+0000, which then fails as a forbidden domain code point.
    if (domain.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string input(domain);
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || output == nullptr) {
      idn2_free(output);
      return std::nullopt;
    }
    // The result is a separate string, so the buffer libidn2 allocated can be released right
    // after; the failure path above releases it too.
    result = ascii_lowercase(output);
    idn2_free(output);
  }
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0Control);
  return out;
}

// `input` is the raw host text, and `is_opaque` is set for schemes that are not special. Brackets
// are handled first, so IPv6 works for both kinds.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  // Decoding comes before the forbidden-character check so that escaped delimiters are seen:
  // "a%2Fb" becomes "a/b" and is refused.
  const std::string decoded = percent_decode(input);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths -------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Accepts no '|', because the Path state has already rewritten it to ':' in a stored drive letter.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// Segments are compared while still encoded. '%' is not in the Path set, so "%2e" arrives here
// unchanged.
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_case_insensitive(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_case_insensitive(s, ".%2e") || equals_ascii_case_insensitive(s, "%2e.") ||
         equals_ascii_case_insensitive(s, "%2e%2e");
}

// --- The basic URL parser (no base URL, no state override) ---------------------------------

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Good for one run() only, since nothing resets the members afterwards.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  std::optional<Url> run();

 private:
  int at(std::ptrdiff_t i) const { return i >= 0 && i < size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  bool special() const { return is_special_scheme(url_.scheme); }
  // A backslash counts as a slash only for special schemes, so the answer depends on url_.scheme
  // being set already.
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  void shorten_path();
  bool step(int c);

  std::string in_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::SchemeStart;
  // Text collected for the part being read. Each state must leave it empty for the next, except
  // that FileHost passes a drive letter on to Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  Url url_;
  // Unset means no host at all, while "" is a host that is present but empty; run() turns this
  // into has_host and host.
  std::optional<std::string> host_;
  std::vector<std::string> segments_;
};

void Parser::shorten_path() {
  if (url_.scheme == "file" && segments_.size() == 1 && is_normalized_windows_drive_letter(segments_[0])) return;
  if (!segments_.empty()) segments_.pop_back();
}

std::optional<Url> Parser::run() {
  // After a step on the end of input the machine stops, unless that step moved the
  // pointer back to let another state see the end too.
  for (;; ++pointer_) {
    if (!step(at(pointer_))) return std::nullopt;
    if (pointer_ >= size()) break;
  }
  url_.has_host = host_.has_value();
  url_.host = host_.value_or("");
  // An opaque path was written straight into url_.path. Otherwise each segment gets a leading "/":
  // "a" and "" give "/a/", and no segments give "".
  if (!url_.opaque_path) {
    url_.path.clear();
    for (const auto& segment : segments_) url_.path += "/" + segment;
  }
  return url_;
}

// One step of the state machine on code point `c` (kEof past the end). False on failure.
// A step that must see `c` again in another state moves the pointer back by one.
bool Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (!is_ascii_alpha(c)) return false;  // without a base URL there is nothing to resolve against
      buffer_.push_back(ascii_lower(static_cast<char>(c)));
      state_ = State::Scheme;
      return true;

    case State::Scheme:
      if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(ascii_lower(static_cast<char>(c)));
        return true;
      }
      if (c != ':') return false;
      url_.scheme = std::move(buffer_);
      // A moved-from string has unspecified contents, so it is emptied explicitly.
      buffer_.clear();
      if (url_.scheme == "file") {
        state_ = State::File;
      } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (at(pointer_ + 1) == '/') {
        state_ = State::PathOrAuthority;
        // Skips the first '/', so PathOrAuthority can tell by the next byte whether a second one
        // starts an authority.
        ++pointer_;
      } else {
        url_.opaque_path = true;
        state_ = State::OpaquePath;
      }
      return true;

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(pointer_ + 1) == '/') {
        ++pointer_;
      } else {
        --pointer_;
      }
      return true;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      return true;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;

    case State::Authority:
      if (c == '@') {
        // A second '@' shows that the earlier one belonged to the user info: "a@b@h" gives the
        // user name "a%40b".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (const char b : buffer_) {
          // Only the first ':' separates name and password; later ones are data, so "u:p:q@h" has
          // the password "p%3Aq".
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_encoded(password_token_seen_ ? url_.password : url_.username, std::string_view(&b, 1),
                         EncodeSet::Userinfo);
        }
        buffer_.clear();
        return true;
      }
      if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return false;
        // Goes back to the start of the text after the last '@', which Host then reads again. The
        // extra 1 offsets the increment in run(), and buffer_ holds raw bytes here, so its size
        // matches the distance.
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
        return true;
      }
      buffer_.push_back(static_cast<char>(c));
      return true;

    case State::Host:
      // Inside brackets a colon is part of an IPv6 address and does not start the port.
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return false;
        host_ = parse_host(buffer_, !special());
        if (!host_) return false;
        buffer_.clear();
        state_ = State::Port;
        return true;
      }
      if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --pointer_;
        if (special() && buffer_.empty()) return false;
        host_ = parse_host(buffer_, !special());
        if (!host_) return false;
        buffer_.clear();
        state_ = State::PathStart;
        return true;
      }
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_.push_back(static_cast<char>(c));
      return true;

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
        return true;
      }
      if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (!buffer_.empty()) {
          // Leading zeros go before the length check, so "000080" is accepted as 80 and "000" as
          // 0. At most five digits then reach strtol, which cannot overflow.
          const auto first = buffer_.find_first_not_of('0');
          const std::string_view digits =
              first == std::string::npos ? std::string_view("0") : std::string_view(buffer_).substr(first);
          if (digits.size() > 5) return false;
          const long port = std::strtol(std::string(digits).c_str(), nullptr, 10);
          if (port > 65535) return false;
          // For a scheme without a default, the nullopt equals no number and the port is kept.
          if (default_port(url_.scheme) == port) {
            url_.port.reset();
          } else {
            url_.port = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --pointer_;
        return true;
      }
      return false;

    case State::File:
      host_ = "";
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;

    case State::FileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        // buffer_ is left filled here, so that Path takes the drive letter as the beginning of its
        // first segment.
        if (is_windows_drive_letter(buffer_)) {
          state_ = State::Path;  // "file://C:/x": the drive letter starts the path
          return true;
        }
        if (buffer_.empty()) {
          host_ = "";
        } else {
          host_ = parse_host(buffer_, false);
          if (!host_) return false;
          if (*host_ == "localhost") host_ = "";
          buffer_.clear();
        }
        state_ = State::PathStart;
        return true;
      }
      buffer_.push_back(static_cast<char>(c));
      return true;

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        url_.query = "";
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --pointer_;
      }
      return true;

    case State::Path:
      if (c == kEof || is_slash(c) || c == '?' || c == '#') {
        const bool slash = is_slash(c);
        if (is_double_dot(buffer_)) {
          shorten_path();
          // Without a slash behind it, ".." still leaves a trailing slash: "/a/b/.." drops "b",
          // adds an empty segment and gives "/a/". A final "." does the same below.
          if (!slash) segments_.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
          segments_.emplace_back();
        } else if (!is_single_dot(buffer_)) {
          // Stores "C|" as "C:", the form shorten_path recognises.
          if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
          segments_.push_back(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        }
        return true;
      }
      append_encoded(buffer_, std::string_view(in_).substr(static_cast<std::size_t>(pointer_), 1), EncodeSet::Path);
      return true;

    case State::OpaquePath:
      if (c == '?') {
        url_.query = "";
        state_ = State::Query;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::Fragment;
      } else if (c == ' ') {
        const int next = at(pointer_ + 1);
        // Only the space directly before '?' or '#' is escaped: in "x:a b ?q" the path becomes "a
        // b%20".
        url_.path += (next == '?' || next == '#') ? "%20" : " ";
      } else if (c != kEof) {
        append_encoded(url_.path, std::string_view(in_).substr(static_cast<std::size_t>(pointer_), 1),
                       EncodeSet::C0Control);
      }
      return true;

    case State::Query:
      if (c == '#' || c == kEof) {
        // The state that met the '?' has already set url_.query to "", so dereferencing it is
        // valid.
        append_encoded(*url_.query, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        buffer_.clear();
        if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        }
        return true;
      }
      buffer_.push_back(static_cast<char>(c));
      return true;

    case State::Fragment:
      if (c != kEof)
        append_encoded(*url_.fragment, std::string_view(in_).substr(static_cast<std::size_t>(pointer_), 1),
                       EncodeSet::Fragment);
      return true;
  }
  return false;
}

std::string preprocess(std::string_view input) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    // Tabs and line breaks vanish wherever they stand, so a URL broken across lines parses as if
    // it were joined.
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return utf8_lossy(out);
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::serialize() const {
  std::string out = scheme;
  out += ':';
  if (has_host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out.append(":").append(password);
      out += "@";
    }
    out += host;
    if (port) out.append(":").append(std::to_string(*port));
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";  // keeps "//x" from reading back as a host
  }
  out += path;
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

std::string Url::origin() const {
  // Schemes without a default port, "file" among them, give "null" even when a host is present.
  if (!default_port(scheme) || !has_host) return "null";
  std::string out = scheme;
  out.append("://").append(host);
  if (port) out.append(":").append(std::to_string(*port));
  return out;
}

std::string Url::path_and_query() const { return query ? path + "?" + *query : path; }

std::optional<Url> parse_url(std::string_view input) { return Parser(preprocess(input)).run(); }

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  append_encoded(out, bytes, set);
  return out;
}

std::string percent_encode_component(std::string_view bytes) { return percent_encode(bytes, EncodeSet::Component); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, so a final "%4" is copied as it is. The result can hold arbitrary
    // bytes, including NUL, and need not be valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_urlencoded_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so `out` is empty only before the first one, even if names
    // are empty.
    if (!out.empty()) out.push_back('&');
    append_encoded(out, name, EncodeSet::FormUrlencoded);
    out.push_back('=');
    append_encoded(out, value, EncodeSet::FormUrlencoded);
  }
  return out;
}

FormPairs form_urlencoded_parse(std::string_view text) {
  FormPairs pairs;
  const auto decode = [](std::string_view s) {
    std::string spaced(s);
    // Must happen before decoding, or a real plus sign sent as "%2B" would turn into a space.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return utf8_lossy(percent_decode(spaced));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const auto sequence = text.substr(start, end - start);
    if (!sequence.empty()) {
      const auto eq = sequence.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(sequence), "");
      } else {
        // Splits at the first '=' only: "a=b=c" gives the name "a" and the value "b=c".
        pairs.emplace_back(decode(sequence.substr(0, eq)), decode(sequence.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace velmo
