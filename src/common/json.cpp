#include "common/json.h"

#include <unordered_set>
#include <vector>

#include "common/failure.h"
#include "common/text.h"

namespace velmo {
namespace {

// Builds an ordered_json through nlohmann's SAX interface, refusing a member name that
// already appears in the same object.
class StrictBuilder {
 public:
  // Copying, comparing and serialising a value recurse once per level: a value nested
  // deeper than this would overflow the stack of whoever handles it next.
  static constexpr std::size_t kMaxDepth = 512;

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) {
    if (frames_.size() >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth));
    frames_.push_back(Frame{Json::object(), {}, {}});
    return true;
  }
  bool key(string_t& name) {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) return fail("duplicate member \"" + name + "\"");
    frame.pending_key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (frames_.size() >= kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth));
    frames_.push_back(Frame{Json::array(), {}, {}});
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = std::string(ex.what()) + " at byte " + std::to_string(position);
    return false;
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json value;
    std::unordered_set<std::string> keys;
    std::string pending_key;
  };

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.value.is_object()) {
      // The ordered object's own emplace searches every member it holds; the name is
      // already known to be new, so it goes straight to the end of the member list.
      auto& members = static_cast<Json::object_t::Container&>(frame.value.get_ref<Json::object_t&>());
      members.emplace_back(std::move(frame.pending_key), std::move(v));
    } else {
      frame.value.push_back(std::move(v));
    }
    return true;
  }

  bool close() {
    Json done = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(done));
  }

  std::vector<Frame> frames_;
  Json root_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input and ignores whatever follows
  // it. A raw NUL is never valid JSON (inside a string it must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("NUL byte at byte " + std::to_string(nul + 1));
  }
  StrictBuilder builder;
  bool ok = false;
  try {
    // strict = true: trailing data after the value is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return Failure(ex.what());
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

std::string quoted_prefix(std::string_view text) {
  const std::string prefix = first_characters(text, kQuotedCharacters);
  std::string quoted = Json(prefix).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (prefix.size() < text.size()) quoted += "… (" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace velmo
