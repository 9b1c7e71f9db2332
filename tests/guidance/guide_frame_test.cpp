// Guide frames: what the readers accept, the compact writer, the structural check, and the
// monitor identifier the frames are bound to.
#include <gtest/gtest.h>

#include <cmath>

#include "guidance/guide_frame.h"
#include "control/monitor_id.h"

namespace velmo::guidance {
namespace {

// A fixed time keeps the expiry limits exact: 1,000,000 plus 4,000 gives the 1004000 seen in the
// written text.
constexpr std::uint64_t now = 1'000'000;

// This frame passes the check as it stands, so a test that changes one member knows that this
// member caused the refusal.
GuideFrame valid_frame() {
  GuideFrame frame;
  frame.session_id = "sess-1";
  frame.grant_id = "peer";
  frame.monitor_id = "display-" + std::string(64, 'a');
  frame.mode = "PEER";
  frame.consent_recorded = true;
  frame.sequence = 3;
  frame.expires_at_ms = now + 4000;
  // The values are positional: id, kind, x, y, end x, end y, text and step. The end y is left out
  // on purpose, so the writer must skip it.
  frame.items = {GuideItem{"i1", GuideKind::Arrow, 0.25, 0.5, 0.75, std::nullopt, std::string("Ici"), 2}};
  return frame;
}

// The text mixes in an unknown key at both levels and a null endX, which the reader must accept.
// Strict parsing concerns the JSON itself, not the set of keys.
Json frame_json() {
  return parse_json_strict(R"({"sessionId":"sess-1","grantId":"g","monitorId":"display-x","mode":"GUIDE",)"
                           R"("consentRecorded":true,"sequence":7,"expiresAtMs":1003000,"colour":"red",)"
                           R"("items":[{"id":"a","kind":"HALO","x":1,"y":0,"endX":null,"unknown":[1]}]})")
      .value();
}

TEST(GuideFrameReading, AcceptsBothFormsAndSkipsUnknownKeys) {
  auto frame = read_guide_frame(frame_json());
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->mode, "GUIDE");
  EXPECT_EQ(frame->sequence, 7u);
  ASSERT_EQ(frame->items.size(), 1u);
  EXPECT_EQ(frame->items[0].kind, GuideKind::Halo);
  EXPECT_EQ(frame->items[0].end_x, std::nullopt) << "null is absent";

  // In the array form position replaces the key, so optional members before the last one need null
  // as a placeholder. Here three nulls bring 5 to the step position.
  auto array = read_guide_frame_text(R"(["s","g","m","PEER",true,1,2,[["i","STEP",0,0,null,null,null,5]]])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->items[0].step, 5);
  // The kind may also be an object with the name as its key and null as its value.
  EXPECT_TRUE(read_guide_item(parse_json_strict(R"({"id":"i","kind":{"POINTER":null},"x":0,"y":0})").value()));
}

TEST(GuideFrameReading, RefusesTheWholeRecordOnAnyBadMember) {
  // In order: an array without its items, a missing expiry, a negative sequence, text in place of
  // a boolean, a lower-case kind, a step of 300 and a repeated x key. One bad item is enough to
  // refuse the whole frame.
  const char* refused[] = {
      R"(["s","g","m","PEER",true,1,2])",
      R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"PEER","consentRecorded":true,"sequence":1,"items":[]})",
      R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"PEER","consentRecorded":true,"sequence":-1,"expiresAtMs":2,"items":[]})",
      R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"PEER","consentRecorded":"yes","sequence":1,"expiresAtMs":2,"items":[]})",
      R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"PEER","consentRecorded":true,"sequence":1,"expiresAtMs":2,"items":[{"id":"i","kind":"halo","x":0,"y":0}]})",
      R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"PEER","consentRecorded":true,"sequence":1,"expiresAtMs":2,"items":[{"id":"i","kind":"HALO","x":0,"y":0,"step":300}]})",
      R"({"sessionId":"s","grantId":"g","monitorId":"m","mode":"PEER","consentRecorded":true,"sequence":1,"expiresAtMs":2,"items":[{"id":"i","kind":"HALO","x":0,"y":0,"x":1}]})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_guide_frame_text(text).has_value()) << text;
  const auto lower = read_guide_item(parse_json_strict(R"({"id":"i","kind":"halo","x":0,"y":0})").value());
  ASSERT_FALSE(lower.has_value());
  // The error must list the accepted names in this order, so adding or renaming a kind means
  // changing this text too.
  EXPECT_NE(lower.error().find("`POINTER`, `HALO`, `ARROW`, `RECTANGLE`, `VISUAL_CLICK`, `MESSAGE`, `STEP`"),
            std::string::npos);
}

TEST(GuideFrameWriting, IsCompactInMemberOrderWithoutAbsentMembers) {
  // The comparison is byte for byte, so member order, spacing and number format are all fixed.
  // Absent endY must not appear as null.
  EXPECT_EQ(
      write_guide_frame(valid_frame()),
      R"({"sessionId":"sess-1","grantId":"peer","monitorId":"display-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("mode":"PEER","consentRecorded":true,"sequence":3,"expiresAtMs":1004000,)"
      R"("items":[{"id":"i1","kind":"ARROW","x":0.25,"y":0.5,"endX":0.75,"text":"Ici","step":2}]})");
  // Reading the text back must give an equal frame, which shows that leaving out an absent member
  // loses nothing.
  const auto again = read_guide_frame_text(write_guide_frame(valid_frame()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, valid_frame());
}

TEST(GuideFrameValid, HoldsEveryLimit) {
  using Change = void (*)(GuideFrame&);
  // Each row pairs one change with the expected verdict. The expiry rows fix the window: now is
  // too early, now + 1 to now + 5000 is accepted, and now + 5001 is too far. Lambdas without
  // captures are needed for the plain function pointer type.
  const std::pair<Change, bool> cases[] = {
      {[](GuideFrame&) {}, true},
      {[](GuideFrame& f) { f.items.clear(); }, true},
      {[](GuideFrame& f) { f.expires_at_ms = now; }, false},
      {[](GuideFrame& f) { f.expires_at_ms = now + 1; }, true},
      {[](GuideFrame& f) { f.expires_at_ms = now + 5000; }, true},
      {[](GuideFrame& f) { f.expires_at_ms = now + 5001; }, false},
      {[](GuideFrame& f) { f.mode = "peer"; }, false},
      {[](GuideFrame& f) { f.mode = "Guide"; }, false},
      {[](GuideFrame& f) { f.consent_recorded = false; }, false},
      {[](GuideFrame& f) { f.session_id = std::string(128, 's'); }, true},
      {[](GuideFrame& f) { f.session_id = std::string(129, 's'); }, false},
      {[](GuideFrame& f) {
         // The sign takes three bytes, so 43 of them make 129 bytes but just 43 characters. The
         // refusal proves that the 128 limit on identifiers counts bytes.
         f.grant_id.clear();
         for (int i = 0; i < 43; ++i) f.grant_id += "€";  // 129 bytes
       },
       false},
      {[](GuideFrame& f) { f.monitor_id.clear(); }, false},
      {[](GuideFrame& f) { f.items.resize(64, f.items[0]); }, true},
      {[](GuideFrame& f) { f.items.resize(65, f.items[0]); }, false},
      {[](GuideFrame& f) { f.items[0].id.clear(); }, false},
      {[](GuideFrame& f) { f.items[0].x = 1.0000001; }, false},
      {[](GuideFrame& f) { f.items[0].x = -0.0; }, true},
      {[](GuideFrame& f) { f.items[0].y = std::nan(""); }, false},
      {[](GuideFrame& f) {
         // An arrow without an end point still passes: the structural check does not tie a kind to
         // the members it would need for drawing.
         f.items[0].end_x.reset();
         f.items[0].x = 0.3;
       },
       true},
      {[](GuideFrame& f) { f.items[0].end_y = 2; }, false},
      {[](GuideFrame& f) {
         // Five hundred two-byte letters pass, while 501 plain ones in the next row do not. The
         // text limit thus counts characters, unlike the byte limit on identifiers.
         f.items[0].text.emplace();
         for (int i = 0; i < 500; ++i) *f.items[0].text += "é";  // 1,000 bytes
       },
       true},
      {[](GuideFrame& f) { f.items[0].text = std::string(501, 'a'); }, false},
      {[](GuideFrame& f) { f.items[0].step = 0; }, false},
      {[](GuideFrame& f) { f.items[0].step = 1; }, true},
      {[](GuideFrame& f) { f.items[0].step = 99; }, true},
      {[](GuideFrame& f) { f.items[0].step = 100; }, false},
  };
  int index = 0;
  for (const auto& [change, expected] : cases) {
    // A fresh frame for each row keeps one change from leaking into the next.
    GuideFrame frame = valid_frame();
    change(frame);
    // The lambdas have no names to print, so the zero-based index is what identifies a failing
    // row.
    EXPECT_EQ(guide_frame_valid(frame, now), expected) << "case " << index;
    ++index;
  }
}

TEST(MonitorId, HashesNamePositionSizeAndScale) {
  struct Case {
    platform::Monitor monitor;
    std::string key;
    std::string id;
  };
  // The key is name, x, y, width, height and scale joined by colons. A missing name becomes None,
  // a present one is quoted inside Some(...), and a scale of 1 is written without decimals. The id
  // is "display-" plus 64 hex digits.
  const Case cases[] = {
      {{std::nullopt, {0, 0}, {1920, 1080}, 1},
       "None:0:0:1920:1080:1",
       "display-04c00094399d86766dfa7cce6b6db31d3f1ea9f9bf1a9b2822b1aa0d5355c783"},
      {{std::nullopt, {-1920, 0}, {1920, 1080}, 1},
       "None:-1920:0:1920:1080:1",
       "display-cf6b4f1c497c78c97ce2d21338c4b21c3a2993950c621ad0431e751399bb3f24"},
      {{std::string("Dell \"U2720\" \\ A"), {2880, -10}, {2880, 1800}, 1.5},
       R"(Some("Dell \"U2720\" \\ A"):2880:-10:2880:1800:1.5)",
       "display-2a1cb616c191c5add6c4278e92732108f9641890b4f98301081d64b92c6dd7cc"},
  };
  for (const auto& c : cases) {
    // The key text is checked before the id, so a formatting slip shows up readably and not just
    // as a different hash.
    EXPECT_EQ(control::monitor_key_text(c.monitor), c.key);
    EXPECT_EQ(control::monitor_id(c.monitor), c.id);
  }
  EXPECT_EQ(control::monitor_key_text({std::string("a\tb\n\x01"), {0, 0}, {1, 1}, 2}),
            R"(Some("a\tb\n\u{1}"):0:0:1:1:2)");
  const platform::Monitor base{std::nullopt, {0, 0}, {1920, 1080}, 1};
  platform::Monitor scaled = base;
  scaled.scale_factor = 2;
  platform::Monitor resized = base;
  resized.size.width = 1280;
  // Changing the scale or size of the same screen gives another id, so a frame bound to the old
  // layout no longer matches.
  EXPECT_NE(control::monitor_id(base), control::monitor_id(scaled));
  EXPECT_NE(control::monitor_id(base), control::monitor_id(resized));
}

}  // namespace
}  // namespace velmo::guidance
