/*
 * Parses the text printed by macOS system programs into sizes, versions, times, load, battery,
 * firewall state and serial number. Each reader depends on its arguments alone and finds its value
 * by a fixed marker, a line key or its position in the text. A missing marker or an unreadable
 * main value gives nullopt, so callers can tell "unknown" from a real 0 or false. read_memory()
 * joins two outputs and calls the two smaller readers, and read_serial_number() leaves the final
 * judgement to clean_serial_number().
 */
#include "technical/macos_outputs.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "technical/system_commands.h"
#include "common/text.h"

namespace velmo::technical::macos {
namespace {

// The piece of `text` between the first and the second `separator` (or its end); nothing
// when the separator does not occur.
std::optional<std::string_view> second_piece(std::string_view text, std::string_view separator) {
  // With ";" the text "85%; charging; 0:40" gives " charging", blanks included, so callers trim
  // where it matters. Without a second separator the second find gives npos and substr takes the
  // rest.
  const std::size_t first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first + separator.size());
  return text.substr(0, text.find(separator));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alphanumeric(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above b, because a + b itself would wrap before it could be
  // tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  // The a != 0 test also guards the division. For a product that does not fit, the maximum is
  // returned.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::optional<std::uint64_t> read_memsize(std::string_view output) { return parse_unsigned_decimal(output); }

std::optional<std::uint64_t> read_vm_stat_page_size(std::string_view output) {
  // Without a line break, find gives npos and the whole output counts as the first line.
  std::string_view first_line = output.substr(0, output.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  constexpr std::string_view marker = "page size of ";
  const std::size_t at = first_line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // From "... (page size of 4096 bytes)" the text after the marker is "4096 bytes)", whose first
  // word is the number.
  return parse_unsigned_decimal(first_word(first_line.substr(at + marker.size())));
}

std::optional<platform::MemoryFigures> read_memory(std::string_view memsize_output, std::string_view vm_stat_output) {
  const std::optional<std::uint64_t> total = read_memsize(memsize_output);
  if (!total) return std::nullopt;
  const std::optional<std::uint64_t> page_size = read_vm_stat_page_size(vm_stat_output);
  if (!page_size) return std::nullopt;
  std::uint64_t pages = vm_stat_value(vm_stat_output, "Pages free");
  pages = saturating_add(pages, vm_stat_value(vm_stat_output, "Pages inactive"));
  pages = saturating_add(pages, vm_stat_value(vm_stat_output, "Pages speculative"));
  // With pages of 4096 bytes, 100000 pages give 409600000 bytes. Because sum and product saturate,
  // absurd counts end at the total and do not wrap round to a small figure.
  const std::uint64_t available = std::min(saturating_multiply(*page_size, pages), *total);
  return platform::MemoryFigures{*total, available};
}

std::optional<platform::SystemVersion> read_product_version(std::string_view output) {
  std::string_view text = trim_unicode_space(output);
  std::vector<std::string_view> pieces;
  // Splits at every period and keeps empty pieces. One piece is stored before the loop can end, so
  // pieces[0] exists even for empty text.
  while (true) {
    const std::size_t dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  const std::optional<std::uint32_t> major = parse_unsigned_decimal32(pieces[0]);
  if (!major) return std::nullopt;
  platform::SystemVersion version{*major, 0, 0};
  // Only the major number is required: "14" gives 14.0.0 and "13.6.1" gives 13.6.1. Pieces after
  // the third are ignored.
  if (pieces.size() > 1) version.minor = parse_unsigned_decimal32(pieces[1]).value_or(0);
  if (pieces.size() > 2) version.patch = parse_unsigned_decimal32(pieces[2]).value_or(0);
  return version;
}

std::optional<std::uint64_t> read_boot_time(std::string_view output) {
  // The marker also occurs inside "usec = ", so "{ sec = 1700000000, usec = 0 }" gives the piece
  // "1700000000, u"; the digits are then taken up to the comma.
  const std::optional<std::string_view> piece = second_piece(output, "sec = ");
  if (!piece) return std::nullopt;
  const auto digits_end = std::find_if_not(piece->begin(), piece->end(), is_ascii_digit);
  const std::string_view digits = piece->substr(0, static_cast<std::size_t>(digits_end - piece->begin()));
  if (digits.empty()) return std::nullopt;
  return parse_unsigned_decimal(digits);
}

std::optional<double> read_load_average(std::string_view output) {
  const auto is_edge = [](char c) { return c == ' ' || c == '{' || c == '}'; };
  while (!output.empty() && is_edge(output.front())) output.remove_prefix(1);
  while (!output.empty() && is_edge(output.back())) output.remove_suffix(1);
  // Once the braces and blanks are trimmed, "{ 2,50 1,00 0,50 }" yields the word "2,50". It is
  // copied because the comma is replaced in place, and `number` below points into this copy.
  std::string word(first_word(output));
  if (word.empty()) return std::nullopt;
  // Some locales print a decimal comma, but from_chars reads only a period.
  std::replace(word.begin(), word.end(), ',', '.');
  // A sign is allowed, "+" included (from_chars takes only "-").
  std::string_view number = word;
  if (number.starts_with('+')) {
    number.remove_prefix(1);
    // Without this test "+-1" would pass, as from_chars accepts the minus left after the plus is
    // removed.
    if (number.starts_with('-') || number.starts_with('+')) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole word must be used up; "1.5x" gives nothing rather than 1.5.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<platform::BatteryReading> read_battery(std::string_view output) {
  std::optional<std::string_view> battery_line;
  for_each_line(output, [&](std::string_view line) {
    if (line.find("InternalBattery") == std::string_view::npos) return false;
    battery_line = line;
    return true;
  });
  if (!battery_line) return std::nullopt;
  const std::string_view before_percent = battery_line->substr(0, battery_line->find('%'));
  // Walks back from the percent sign, so digits earlier in the line, such as those of
  // "InternalBattery-0", are not taken for the charge.
  std::size_t digits_start = before_percent.size();
  while (digits_start > 0 && is_ascii_digit(before_percent[digits_start - 1])) --digits_start;
  const std::string_view digits = before_percent.substr(digits_start);
  if (digits.empty()) return std::nullopt;
  const std::optional<std::uint64_t> percent = parse_unsigned_decimal(digits);
  // The range is checked before the value is narrowed to 8 bits, where 300 would become 44.
  if (!percent || *percent > 100) return std::nullopt;

  const std::string_view state = trim_unicode_space(second_piece(*battery_line, ";").value_or(""));
  platform::BatteryReading reading;
  reading.charge_percent = static_cast<std::uint8_t>(*percent);
  // Compared as a whole word, since a search for "charging" would also match "discharging" and
  // "not charging".
  reading.charging = state == "charging" || state == "finishing charge";
  // Searched in the whole output, because pmset names the power source on a line apart from the
  // battery's.
  reading.on_ac = output.find("'AC Power'") != std::string_view::npos;
  return reading;
}

std::optional<bool> read_firewall_state(std::string_view output) {
  const std::optional<std::string_view> piece = second_piece(output, "State = ");
  // front() on an empty view is undefined, so a marker at the very end of the text is caught
  // first.
  if (!piece || piece->empty()) return std::nullopt;
  switch (piece->front()) {
    case '0':
      return false;
    case '1':
    case '2':
      return true;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> read_serial_number(std::string_view output) {
  // The quotes belong to the key, so a longer property name that begins the same way does not
  // match.
  constexpr std::string_view key = "\"IOPlatformSerialNumber\"";
  std::optional<std::string_view> serial_line;
  for_each_line(output, [&](std::string_view line) {
    if (!trim_start_unicode_space(line).starts_with(key)) return false;
    serial_line = line;
    return true;
  });
  if (!serial_line) return std::nullopt;
  const std::size_t equals = serial_line->find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view value = trim_unicode_space(serial_line->substr(equals + 1));
  // Two characters are the minimum: a lone quote would count as both the opening and the closing
  // one, and size() - 2 would wrap.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  return clean_serial_number(value.substr(1, value.size() - 2));
}

std::optional<std::string> clean_serial_number(std::string_view value) {
  // Control characters go before the trim, so blanks that stood behind one are trimmed as well.
  // The result is copied while the temporary string still exists.
  const std::string cleaned(trim_unicode_space(without_control_characters(utf8_lossy(value))));
  // Only ASCII letters and digits count. An empty value stops here too, as none_of is true for an
  // empty range.
  if (std::none_of(cleaned.begin(), cleaned.end(), is_ascii_alphanumeric)) return std::nullopt;
  if (std::all_of(cleaned.begin(), cleaned.end(), [](char c) { return c == ' ' || c == '.' || c == '0'; })) {
    return std::nullopt;
  }
  static constexpr std::string_view placeholders[] = {"0",       "n/a",           "none",
                                                      "unknown", "not available", "system serial number"};
  // The whole value is compared, so "Unknown" is refused but "unknown-7" is kept.
  const std::string lower = ascii_lowercase(cleaned);
  if (std::find(std::begin(placeholders), std::end(placeholders), lower) != std::end(placeholders)) {
    return std::nullopt;
  }
  return first_characters(cleaned, 64);
}

}  // namespace velmo::technical::macos
