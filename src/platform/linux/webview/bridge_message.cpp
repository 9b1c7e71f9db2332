#include "platform/linux/webview/bridge_message.h"

#include "common/failure.h"
#include "common/crypto.h"
#include "platform/linux/webview/bridge_script.h"

namespace velmo::platform::webview {
namespace {

// A call's message is a string of the reply's own script context (the engine copies it
// out of the page), so its length is read there as a plain property of the string: no
// script is compiled or run for it, none of the page's code either, and nothing that the
// message's size drives is spent.
std::size_t message_length(JSCValue* message) {
  JSCValue* length = jsc_value_object_get_property(message, "length");
  const double units = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  if (length != nullptr) g_object_unref(length);
  return static_cast<std::size_t>(units);
}

}  // namespace

std::expected<std::string, std::string> call_text(JSCValue* message, std::string_view token) {
  if (!jsc_value_is_string(message)) return Failure("Malformed command call");
  // Each UTF-16 unit of the string takes at least one byte of its UTF-8 form: one past the
  // limit in units is past it in bytes, and is never converted.
  if (const std::size_t units = message_length(message); units > kCallMessageLimit) {
    return std::unexpected(oversized_call_refusal(units, "characters"));
  }
  // One conversion, of at most three bytes a unit of a message below the limit; every
  // other check reads the converted bytes, which are copied only once they passed.
  GBytes* bytes = jsc_value_to_string_as_bytes(message);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const std::string_view converted(data != nullptr ? data : "", data != nullptr ? size : 0);
  std::expected<std::string, std::string> text;
  if (const std::string prefix = call_prefix(token);
      token.empty() || !crypto::constant_time_equal(converted.substr(0, prefix.size()), prefix)) {
    text = std::unexpected(frame_call_refusal());
  } else if (converted.size() > kCallMessageLimit) {
    text = std::unexpected(oversized_call_refusal(converted.size()));
  } else if (const auto nul = converted.find('\0'); nul != std::string_view::npos) {
    text = std::unexpected(nul_call_refusal(nul + 1));
  } else {
    text = std::string(converted);
  }
  g_bytes_unref(bytes);
  return text;
}

}  // namespace velmo::platform::webview
