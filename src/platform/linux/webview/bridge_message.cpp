#include "platform/linux/webview/bridge_message.h"

#include "common/failure.h"
#include "common/crypto.h"
#include "platform/linux/webview/bridge_script.h"

namespace velmo::platform::webview {
namespace {

// A call's message is a string of the reply's own script context (the engine copies it
// out of the page), so measuring or slicing it there runs none of the page's code, and
// costs nothing that the message's size drives.
JSCValue* call_in_message_context(JSCValue* message, const char* function, guint count) {
  JSCValue* callable = jsc_context_evaluate(jsc_value_get_context(message), function, -1);
  JSCValue* result = jsc_value_function_call(callable, JSC_TYPE_VALUE, message, G_TYPE_UINT, count, G_TYPE_NONE);
  g_object_unref(callable);
  return result;
}

std::size_t message_length(JSCValue* message) {
  JSCValue* length = call_in_message_context(message, "(m) => m.length", 0);
  const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  return static_cast<std::size_t>(units);
}

bool message_begins_with(JSCValue* message, std::string_view prefix) {
  JSCValue* head = call_in_message_context(message, "(m, n) => m.slice(0, n)", static_cast<guint>(prefix.size()));
  char* text = jsc_value_is_string(head) ? jsc_value_to_string(head) : nullptr;
  const bool same = text != nullptr && crypto::constant_time_equal(text, prefix);
  g_free(text);
  g_object_unref(head);
  return same;
}

}  // namespace

std::expected<std::string, std::string> call_text(JSCValue* message, std::string_view token) {
  if (!jsc_value_is_string(message)) return Failure("Malformed command call");
  // Each UTF-16 unit of the string takes at least one byte of its UTF-8 form.
  if (const std::size_t units = message_length(message); units > kCallMessageLimit) {
    return std::unexpected(oversized_call_refusal(units, "characters"));
  }
  if (token.empty() || !message_begins_with(message, call_prefix(token))) {
    return std::unexpected(frame_call_refusal());
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(message);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
  g_bytes_unref(bytes);
  if (text.size() > kCallMessageLimit) return std::unexpected(oversized_call_refusal(text.size()));
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected(nul_call_refusal(nul + 1));
  }
  return text;
}

}  // namespace velmo::platform::webview
