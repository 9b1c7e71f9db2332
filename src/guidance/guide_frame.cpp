/*
 * Reads guide frames from JSON, writes them back and checks their content. Reading settles only
 * shape and types, and stops at the first problem with a text; guide_frame_valid then applies the
 * limits on mode, consent, ids, lifetime and items. A frame can therefore be read without error
 * and still be refused. Records are accepted as an object or as an array in member order, and both
 * are first reduced to slots so that one path reads them.
 */
#include "guidance/guide_frame.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "core/arguments.h"

namespace velmo::guidance {
namespace {

std::expected<GuideKind, std::string> read_guide_kind(const Json& value) {
  const auto variant = [](std::string_view name) -> std::expected<GuideKind, std::string> {
    for (std::size_t i = 0; i < guide_kind_names.size(); ++i) {
      // The index becomes the enum value, so guide_kind_names must keep the order of GuideKind.
      if (guide_kind_names[i] == name) return static_cast<GuideKind>(i);
    }
    return Failure(core::unknown_variant(name, guide_kind_names));
  };
  if (value.is_string()) return variant(value.get_ref<const std::string&>());
  // The externally tagged form of a unit variant: {"HALO": null}.
  if (value.is_object() && value.size() == 1) {
    const auto only = value.begin();
    // The name is checked before the payload, so an unknown name is reported even when its value
    // is wrong too. {"HALO": 1} has a known name and fails on the payload.
    auto kind = variant(only.key());
    if (!kind) return kind;
    if (!only.value().is_null()) return Failure(core::invalid_type(only.value(), "unit variant"));
    return kind;
  }
  return Failure(core::invalid_type(value, "variant identifier"));
}

}  // namespace

std::expected<GuideItem, std::string> read_guide_item(const Json& value) {
  static constexpr std::array<std::string_view, 8> names = {"id", "kind", "x", "y", "endX", "endY", "text", "step"};
  // Both forms end up as eight slots in member order; a missing slot is nullptr.
  std::array<const Json*, 8> slots{};
  if (value.is_array()) {
    // The array form has no names to match, so all eight places must be there, optional ones
    // included.
    if (value.size() != names.size()) return Failure(core::invalid_length(value.size(), "GuideItem", names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = &value[i];
  } else if (value.is_object()) {
    // Only the eight known names are looked up; other members go unnoticed.
    for (std::size_t i = 0; i < names.size(); ++i) slots[i] = core::find_member(value, names[i]);
  } else {
    return Failure(core::invalid_type(value, "struct GuideItem"));
  }
  // The first four members are required, and the reads below dereference their slots without
  // another test. Slots 4 to 7 may stay nullptr.
  for (std::size_t i = 0; i < 4; ++i) {
    if (slots[i] == nullptr) return Failure(core::missing_field(names[i]));
  }

  GuideItem item;
  // Members are read in order and the first bad one decides the text: with a wrong id and a wrong
  // x, the id is reported.
  auto id = core::read_text(*slots[0]);
  if (!id) return Failure(id.error());
  item.id = std::move(*id);
  auto kind = read_guide_kind(*slots[1]);
  if (!kind) return Failure(kind.error());
  item.kind = *kind;
  auto x = core::read_f64(*slots[2]);
  if (!x) return Failure(x.error());
  item.x = *x;
  auto y = core::read_f64(*slots[3]);
  if (!y) return Failure(y.error());
  item.y = *y;
  auto end_x = core::read_optional_member<double>(slots[4], core::read_f64);
  if (!end_x) return Failure(end_x.error());
  item.end_x = *end_x;
  auto end_y = core::read_optional_member<double>(slots[5], core::read_f64);
  if (!end_y) return Failure(end_y.error());
  item.end_y = *end_y;
  auto text = core::read_optional_member<std::string>(slots[6], core::read_text);
  if (!text) return Failure(text.error());
  item.text = std::move(*text);
  auto step = core::read_optional_member<std::uint8_t>(slots[7], core::read_u8);
  if (!step) return Failure(step.error());
  item.step = *step;
  return item;
}

// Reads the list through read_guide_item, with no limit on its length here; guide_frame_valid sets
// that limit.
std::expected<std::vector<GuideItem>, std::string> read_guide_items(const Json& value) {
  return core::read_list<GuideItem>(value, read_guide_item);
}

namespace {

// Both forms end up as slots in member order; a missing slot is nullptr.
template <std::size_t N>
std::expected<std::array<const Json*, N>, std::string> member_slots(const Json& value,
                                                                    const std::array<std::string_view, N>& names,
                                                                    std::string_view record) {
  std::array<const Json*, N> slots{};
  if (value.is_array()) {
    if (value.size() != N) return Failure(core::invalid_length(value.size(), record, N));
    for (std::size_t i = 0; i < N; ++i) slots[i] = &value[i];
    return slots;
  }
  if (!value.is_object()) return Failure(core::invalid_type(value, "struct " + std::string(record)));
  // A missing member is not an error at this point; the caller decides which slots it requires.
  for (std::size_t i = 0; i < N; ++i) slots[i] = core::find_member(value, names[i]);
  return slots;
}

// Counted in bytes, unlike the item text, which is counted in characters.
bool id_fits(const std::string& id) { return !id.empty() && id.size() <= guide_id_max_bytes; }

// Characters of JSON text (always valid UTF-8): the bytes that do not continue a sequence.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped. "é" is C3 A9: C3 counts, A9 does
  // not, so two bytes make one character.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Both ends belong to the range: 0 and 1 pass, 1.01, -0.1 and NaN do not.
bool is_fraction(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

bool item_valid(const GuideItem& item) {
  if (!id_fits(item.id)) return false;
  if (!is_fraction(item.x) || !is_fraction(item.y)) return false;
  // A missing end falls back to the start, which has already passed: with x 0.4 and no end_x, 0.4
  // is simply tested again. Each coordinate is handled on its own, so one end may be given without
  // the other.
  if (!is_fraction(item.end_x.value_or(item.x)) || !is_fraction(item.end_y.value_or(item.y))) return false;
  if (item.text && character_count(*item.text) > guide_text_max_chars) return false;
  // No step is fine. The reader takes any 8-bit number, so 0 and 100 to 255 are refused here.
  return !item.step || (*item.step >= 1 && *item.step <= 99);
}

}  // namespace

std::expected<GuideFrame, std::string> read_guide_frame(const Json& value) {
  static constexpr std::array<std::string_view, 8> names = {"sessionId",       "grantId",  "monitorId",   "mode",
                                                            "consentRecorded", "sequence", "expiresAtMs", "items"};
  auto slots = member_slots(value, names, "GuideFrame");
  if (!slots) return Failure(slots.error());
  // Unlike in an item, all eight members are required, so the slots read below are set.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if ((*slots)[i] == nullptr) return Failure(core::missing_field(names[i]));
  }
  GuideFrame frame;
  // These targets must stay in the order of the first four names, because the same index picks
  // both the slot and the member it fills.
  std::array<std::string*, 4> texts = {&frame.session_id, &frame.grant_id, &frame.monitor_id, &frame.mode};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = core::read_text(*(*slots)[i]);
    if (!text) return Failure(text.error());
    *texts[i] = std::move(*text);
  }
  auto consent = core::read_boolean(*(*slots)[4]);
  if (!consent) return Failure(consent.error());
  frame.consent_recorded = *consent;
  auto sequence = core::read_u64(*(*slots)[5]);
  if (!sequence) return Failure(sequence.error());
  frame.sequence = *sequence;
  auto expires = core::read_u64(*(*slots)[6]);
  if (!expires) return Failure(expires.error());
  frame.expires_at_ms = *expires;
  auto items = read_guide_items(*(*slots)[7]);
  if (!items) return Failure(items.error());
  frame.items = std::move(*items);
  return frame;
}

// Malformed JSON and a wrong record both come back as a text in the same error channel.
std::expected<GuideFrame, std::string> read_guide_frame_text(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return Failure(value.error());
  return read_guide_frame(*value);
}

Json guide_frame_json(const GuideFrame& frame) {
  Json items = Json::array();
  for (const auto& item : frame.items) {
    Json out = Json::object();
    out["id"] = item.id;
    out["kind"] = guide_kind_name(item.kind);
    out["x"] = item.x;
    out["y"] = item.y;
    // Absent optional members are left out rather than written as null; read_guide_item accepts
    // either an absent or a present member in these four places.
    if (item.end_x) out["endX"] = *item.end_x;
    if (item.end_y) out["endY"] = *item.end_y;
    if (item.text) out["text"] = *item.text;
    if (item.step) out["step"] = *item.step;
    items.push_back(std::move(out));
  }
  Json out = Json::object();
  out["sessionId"] = frame.session_id;
  out["grantId"] = frame.grant_id;
  out["monitorId"] = frame.monitor_id;
  out["mode"] = frame.mode;
  out["consentRecorded"] = frame.consent_recorded;
  out["sequence"] = frame.sequence;
  out["expiresAtMs"] = frame.expires_at_ms;
  out["items"] = std::move(items);
  return out;
}

std::string write_guide_frame(const GuideFrame& frame) { return to_json_text(guide_frame_json(frame)); }

// Checks the frame by itself against the given time; whether its session and grant are current is
// for guide_frame_allowed.
bool guide_frame_valid(const GuideFrame& frame, std::uint64_t now_ms) {
  if (frame.mode != "PEER" && frame.mode != "GUIDE") return false;
  if (!frame.consent_recorded) return false;
  if (!id_fits(frame.session_id) || !id_fits(frame.grant_id) || !id_fits(frame.monitor_id)) return false;
  // The first test must come first: the times are unsigned, so subtracting a later now would wrap
  // to a huge number. With now 1'000, an expiry of 1'000 is already too late, and 1'400 leaves 400
  // ms to compare with the longest lifetime.
  if (now_ms >= frame.expires_at_ms || frame.expires_at_ms - now_ms > guide_frame_max_lifetime_ms) return false;
  // An empty list passes, and repeated item ids are not looked for.
  if (frame.items.size() > guide_max_items) return false;
  for (const auto& item : frame.items) {
    // One bad item refuses the whole frame; none is dropped to save the rest.
    if (!item_valid(item)) return false;
  }
  return true;
}

}  // namespace velmo::guidance
