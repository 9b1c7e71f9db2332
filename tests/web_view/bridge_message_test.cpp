// The checks a page's call message passes before it is parsed, on messages made in a
// script context of their own, as the engine hands them over. A script context made in the
// program's own process keeps the web views of later cases from loading, so these cases
// live in a binary that shows no real web view.
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/webview/bridge_message.h"
#include "platform/linux/webview/bridge_script.h"

namespace velmo::platform::webview {
namespace {

class BridgeMessageTest : public ::testing::Test {
 protected:
  ~BridgeMessageTest() override { g_object_unref(context_); }

  // A string value holding `bytes` as they stand, NUL bytes included.
  std::expected<std::string, std::string> check(const std::string& bytes) {
    GBytes* held = g_bytes_new(bytes.data(), bytes.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context_, held);
    g_bytes_unref(held);
    auto text = call_text(value, token);
    g_object_unref(value);
    return text;
  }

  const std::string token = new_bridge_token();
  JSCContext* context_ = jsc_context_new();
};

TEST_F(BridgeMessageTest, OnlyTheTokensWholeMessageBelowTheLimitIsHandedOn) {
  const std::string call = call_prefix(token) + R"("name":"dudadu_build_info","args":{}})";
  EXPECT_EQ(check(call), call);

  const std::string top_frame_only = "Command call refused: calls come from the top frame of a window only";
  const struct {
    std::string message;
    std::string refusal;
  } cases[] = {
      {R"({"name":"dudadu_build_info","args":{}})", top_frame_only},
      {call_prefix(new_bridge_token()) + R"("name":"dudadu_build_info"})", top_frame_only},
      {R"({"token":")" + token.substr(0, 31) + R"(","name":"x"})", top_frame_only},
      // The token somewhere else than at the start is no call of the bridge.
      {R"({"name":"x","token":")" + token + R"("})", top_frame_only},
      // A raw NUL would end the text early for a reader of C strings: refused, not cut.
      {call + std::string(1, '\0') + R"({"name":"dudadu_quit"})",
       "Command call refused: a raw NUL character at byte " + std::to_string(call.size() + 1)},
      {call_prefix(token) + std::string(1, '\0'),
       "Command call refused: a raw NUL character at byte " + std::to_string(call_prefix(token).size() + 1)},
      // Past the limit in characters: refused before it is converted, token or not.
      {std::string(kCallMessageLimit + 1, 'x'), "Command call too large: 4194305 characters, at most 4194304"},
      // Below it in characters, past it in bytes.
      {call_prefix(token) + R"("name":")" +
           [] {
             std::string wide;
             for (std::size_t i = 0; i < kCallMessageLimit / 2; ++i) wide += "é";
             return wide;
           }() +
           "\"}",
       "Command call too large: " + std::to_string(call_prefix(token).size() + 8 + kCallMessageLimit + 2) +
           " bytes, at most 4194304"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.message).error(), c.refusal) << c.message.substr(0, 60);
}

TEST_F(BridgeMessageTest, AValueThatIsNoTextIsMalformed) {
  JSCValue* number = jsc_value_new_number(context_, 4);
  EXPECT_EQ(call_text(number, token).error(), "Malformed command call");
  g_object_unref(number);
}

}  // namespace
}  // namespace velmo::platform::webview
