// Argument reading: the framework's refusals for missing and mistyped arguments, absent
// optionals, ignored extra keys, and the record readers.
#include <gtest/gtest.h>

#include "common/json.h"
#include "core/arguments.h"
#include "core/command_table.h"
#include "control/input_event.h"
#include "guidance/guide_frame.h"
#include "health/preferences.h"
#include "web_view/bounds.h"
#include "core/dispatcher_fixture.h"

namespace velmo::dispatcher_test {
namespace {

// Checks how command arguments are read from JSON, first through the whole dispatcher and then by
// calling the record readers on their own. The dispatcher tests feed a command name and a JSON
// object to answer(), flatten the result with describe() and compare the whole text, so the
// wording, the argument named and the order of checks are all pinned. The reader tests compare a
// parsed record with an expected value, or the bare reason without the "invalid args" prefix. Rows
// whose arguments are well formed expect the command body's own answer, such as this text, which
// shows that reading let them through.
const std::string hidden_window("La fenêtre Mon Velmo doit être visible pendant l’assistance.");

// Dereferences the parse result unchecked, so a caller must pass well-formed JSON. The malformed
// inputs in these tests are valid JSON of the wrong shape, never broken text.
Json parsed(std::string_view text) { return *parse_json_strict(text); }

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ArgumentsThroughDispatcherTest : public DispatcherFixture {};

// One dispatcher call and its full outcome. Arguments are kept as text so that spellings such as
// 1.0 and 1, which the readers treat differently, stay visible in the table.
struct Case {
  std::string command;
  std::string args;      // JSON text of the argument object
  std::string expected;  // the whole answer text
};

// Runs one table of calls through the dispatcher. A refusal names the argument, the command and
// the reason. A row answered by the body instead, for instance with a sign-in request, proves that
// its arguments were accepted.
TEST_F(ArgumentsThroughDispatcherTest, RefusesMissingAndMistypedArgumentsBeforeTheBody) {
  // The width rows sit on the edges of the 32-bit range: 4294967296 is one too many and is an
  // invalid value, while 1.0 is whole but written as a floating point number and so is an invalid
  // type. The two kinds of message must not be mixed up. Likewise 1 and "true" are not converted
  // to booleans, and a null is refused for a required boolean but counts as absent for an optional
  // argument.
  const std::vector<Case> cases = {
      // Unsigned 32-bit: whole numbers 0..4,294,967,295 only.
      {"remote_share_state", R"({"active":true,"width":1.5,"wholeScreen":true})",
       "invalid args `width` for command `remote_share_state`: invalid type: floating point `1.5`, expected u32"},
      {"remote_share_state", R"({"active":true,"width":-1,"wholeScreen":true})",
       "invalid args `width` for command `remote_share_state`: invalid value: integer `-1`, expected u32"},
      {"remote_share_state", R"({"active":true,"width":4294967296,"wholeScreen":true})",
       "invalid args `width` for command `remote_share_state`: invalid value: integer `4294967296`, expected u32"},
      {"remote_share_state", R"({"active":true,"width":1.0,"wholeScreen":true})",
       "invalid args `width` for command `remote_share_state`: invalid type: floating point `1.0`, expected u32"},
      {"remote_share_state", R"({"active":true,"height":"600","wholeScreen":true})",
       "invalid args `height` for command `remote_share_state`: invalid type: string \"600\", expected u32"},
      // Well-formed: the capture gate answers first (the main window is hidden here), and
      // ending a share answers null.
      {"remote_share_state", R"({"active":true,"width":0,"height":4294967295,"wholeScreen":true})", hidden_window},
      {"remote_share_state", R"({"active":true,"width":null,"wholeScreen":false})", hidden_window},
      {"remote_share_state", R"({"active":false,"wholeScreen":false})", "<value> null"},
      // The first argument in declaration order is reported.
      {"remote_share_state", R"({"width":-1})",
       "invalid args `active` for command `remote_share_state`: command remote_share_state missing required key "
       "active"},
      // Booleans are JSON booleans only.
      {"set_capture_paused", R"({"paused":"true"})",
       "invalid args `paused` for command `set_capture_paused`: invalid type: string \"true\", expected a boolean"},
      {"set_capture_paused", R"({"paused":1})",
       "invalid args `paused` for command `set_capture_paused`: invalid type: integer `1`, expected a boolean"},
      {"set_capture_paused", R"({"paused":null})",
       "invalid args `paused` for command `set_capture_paused`: invalid type: null, expected a boolean"},
      {"set_capture_paused", R"({})",
       "invalid args `paused` for command `set_capture_paused`: command set_capture_paused missing required key "
       "paused"},
      {"set_capture_paused", R"({"paused":false})", "Aucune session Agent ACTIVE."},
      // Texts.
      {"dudadu_pilot_action", R"({})",
       "invalid args `action` for command `dudadu_pilot_action`: command dudadu_pilot_action missing required key "
       "action"},
      {"dudadu_pilot_action", R"({"action":7})",
       "invalid args `action` for command `dudadu_pilot_action`: invalid type: integer `7`, expected a string"},
      {"dudadu_open_portal", R"({"path":["/"]})",
       "invalid args `path` for command `dudadu_open_portal`: invalid type: sequence, expected a string"},
      // Optional JSON value and optional text: missing or null is absent.
      // (Well-formed: the proxy itself answers, signed out.)
      {"dudadu_api", R"({"resource":"navigation"})", "Connectez-vous avec Velmo ID."},
      {"dudadu_api", R"({"resource":"navigation","body":null})", "Connectez-vous avec Velmo ID."},
      {"dudadu_api", R"({"body":{}})",
       "invalid args `resource` for command `dudadu_api`: command dudadu_api missing required key resource"},
      {"enroll_device", R"({"serverBase":"https://x","token":"t"})",
       "L’association appartient à un autre environnement Velmo. Utilisez la version correspondante."},
      {"enroll_device", R"({"serverBase":"https://x","token":"t","name":false})",
       "invalid args `name` for command `enroll_device`: invalid type: boolean `false`, expected a string"},
      // Lists of texts.
      {"dudadu_backup_configure", R"({"enabled":true,"folders":["documents",3]})",
       "invalid args `folders` for command `dudadu_backup_configure`: invalid type: integer `3`, expected a string"},
      {"dudadu_backup_configure", R"({"enabled":true,"folders":"documents"})",
       "invalid args `folders` for command `dudadu_backup_configure`: invalid type: string \"documents\", expected a "
       "sequence"},
      // Records.
      {"dudadu_web_bounds", R"({"bounds":{"x":0,"y":0,"width":10}})",
       "invalid args `bounds` for command `dudadu_web_bounds`: missing field `height`"},
      {"dudadu_web_open", R"({"path":"/mon-velmo","bounds":[1,2,3,4]})", "Connectez-vous avec Velmo ID."},
      {"remote_input", R"({"event":{"type":"jump"}})",
       "invalid args `event` for command `remote_input`: unknown variant `jump`, expected one of `move`, `button`, "
       "`wheel`, `press`, `text`"},
      {"remote_guide", R"({"items":[{"id":"a","kind":"halo","x":0,"y":0}]})",
       "invalid args `items` for command `remote_guide`: unknown variant `halo`, expected one of `POINTER`, `HALO`, "
       "`ARROW`, `RECTANGLE`, `VISUAL_CLICK`, `MESSAGE`, `STEP`"},
      {"dudadu_set_preferences", R"({"preferences":{"version":1}})",
       "invalid args `preferences` for command `dudadu_set_preferences`: missing field `autostart`"},
      // Keys a command does not read are ignored.
      {"dudadu_web_hide", R"({"anything":[1,2],"paused":"x"})", "<value> null"},
      {"dudadu_pilot_action", R"({"action":"start","extra":null})", "Le simulateur est absent de cette build."},
  };
  // The loop uses EXPECT, so a wrong row is reported and the remaining rows still run.
  for (const Case& c : cases) {
    // describe() prints a success as "<value> " followed by the JSON and a refusal as its bare
    // text, so a single string comparison covers both outcomes and cannot take one for the other.
    EXPECT_EQ(describe(answer(c.command, parsed(c.args))), c.expected) << c.command << " " << c.args;
  }
  // A well-formed list reaches the body, which answers the backup state.
  const auto configured =
      answer("dudadu_backup_configure", parsed(R"({"enabled":true,"folders":["documents","music"]})"));
  // Must stop the test on a refusal, because the next line dereferences the answer.
  ASSERT_TRUE(configured.has_value()) << describe(configured);
  // The answered state gives back the list just sent, with both names in the same order.
  EXPECT_EQ((*configured)["settings"]["folders"], parsed(R"(["documents","music"])"));
}

// A huge bad value is quoted by a bounded prefix: the error stays a line long.
TEST_F(ArgumentsThroughDispatcherTest, AnErrorQuotesABoundedPrefixOfAHugeValue) {
  // 16 * 1024 * 1024 is 16777216, the byte count that the expected message below must quote.
  const std::string huge(16 * 1024 * 1024, 'a');
  Json args = Json::object();
  // The text is stored in the object directly rather than spliced into JSON source and parsed.
  args["paused"] = huge;
  const std::string error = describe(answer("set_capture_paused", args));
  // A mistyped text is quoted by its first 64 bytes, then the closing quote, an ellipsis and the
  // full length. The expected type still follows, so cutting the value does not lose the reason.
  EXPECT_EQ(error, "invalid args `paused` for command `set_capture_paused`: invalid type: string \"" +
                       std::string(64, 'a') + "\"… (16777216 bytes), expected a boolean");
  Json event = Json::object();
  // The tag of an event is a second place where a caller's text enters a message. It has its own
  // format, so it needs its own check.
  event["type"] = std::string(1'000'000, 'M');
  // Called without the dispatcher, so the error carries no argument or command name.
  const auto read = control::read_input_event(event);
  ASSERT_FALSE(read.has_value());
  // An unknown variant is also cut to 64 bytes, but here the ellipsis stands inside the backquotes
  // and no byte count is given.
  EXPECT_EQ(read.error(), "unknown variant `" + std::string(64, 'M') +
                              "…`, expected one of `move`, `button`, `wheel`, `press`, `text`");
}

// Arguments that are not an object behave like an empty one. The refusal is therefore the usual
// one for a missing key, and a command that needs no arguments still succeeds.
TEST_F(ArgumentsThroughDispatcherTest, ACallWithoutAnArgumentObjectReadsAsNoArguments) {
  EXPECT_EQ(
      describe(answer("set_capture_paused", Json())),
      "invalid args `paused` for command `set_capture_paused`: command set_capture_paused missing required key paused");
  // The array is not refused for its type: this command succeeds with it, so only a required key
  // that cannot be found makes a call fail here.
  EXPECT_TRUE(answer("dudadu_build_info", Json::array()).has_value());
}

// ---- Record readers --------------------------------------------------------------------

TEST(BoundsReaderTest, ReadsObjectsAndArraysOfFourNumbers) {
  // Whole numbers are accepted where a double is wanted, a zero height is not the reader's
  // concern, and the unknown key "colour" is skipped.
  EXPECT_EQ(web_view::read_bounds(parsed(R"({"x":1.5,"y":2,"width":300,"height":0,"colour":"red"})")),
            (web_view::Bounds{1.5, 2, 300, 0}));
  // The array form is positional: x, y, width, height. Negative numbers and exponents are read as
  // they stand.
  EXPECT_EQ(web_view::read_bounds(parsed("[-0.5,1e5,3,4]")), (web_view::Bounds{-0.5, 1e5, 3, 4}));
  // A short array is refused by its length, while an incomplete object is refused by the name of
  // the field it lacks. A number written as text is not converted.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[1,2,3]", "invalid length 3, expected struct Bounds with 4 elements"},
      {R"({"x":1,"y":2,"width":"3","height":4})", "invalid type: string \"3\", expected f64"},
      {R"({"y":2,"width":3,"height":4})", "missing field `x`"},
      {"null", "invalid type: null, expected struct Bounds"},
  };
  for (const auto& [text, reason] : refused) {
    const auto read = web_view::read_bounds(parsed(text));
    // Reading error() is only valid on a refusal, so an unexpected success has to end the test
    // here. The streamed text says which row it was.
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), reason) << text;
  }
}

// The "type" member picks the variant, and the other members are then read for that variant. The
// comparisons use a whole InputEvent, so a right set of values in the wrong variant would fail
// too.
TEST(InputEventReaderTest, ReadsEachVariantAndRefusesMalformedOnes) {
  EXPECT_EQ(control::read_input_event(parsed(R"({"type":"move","x":0.25,"y":1})")),
            control::InputEvent(control::MoveEvent{0.25, 1}));
  // The fields are positional in the expected value: button, down, x, y. The 0 for x is a whole
  // number read into a coordinate.
  EXPECT_EQ(control::read_input_event(parsed(R"({"type":"button","button":2,"down":true,"x":0,"y":0.5})")),
            control::InputEvent(control::ButtonEvent{2, true, 0, 0.5}));
  // The smallest 32-bit value is written as -2147483647 - 1 because the literal 2147483648 does
  // not fit in an int, and the minus sign is only applied after the literal has been given its
  // type.
  EXPECT_EQ(control::read_input_event(parsed(R"({"type":"wheel","deltaY":-2147483648})")),
            control::InputEvent(control::WheelEvent{-2147483647 - 1}));
  // Only "shift" is sent, and it lands in the third of the four flags. The modifiers left out read
  // as false.
  EXPECT_EQ(control::read_input_event(parsed(R"({"type":"press","key":"a","shift":true})")),
            control::InputEvent(control::PressEvent{"a", false, false, true, false}));
  // A character outside ASCII must come through the reader unchanged.
  EXPECT_EQ(control::read_input_event(parsed(R"({"type":"text","text":"é"})")),
            control::InputEvent(control::TextEvent{"é"}));

  // The numeric rows go one step past a limit: 256 for a u8, whose largest value is 255, and
  // 2147483648 for an i32, whose largest is 2147483647. Variant names are case-sensitive, so
  // "MOVE" is unknown. Unlike bounds and guide items, an event has no array form, because its tag
  // has to be a named member.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"x":0,"y":0})", "missing field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"MOVE","x":0,"y":0})",
       "unknown variant `MOVE`, expected one of `move`, `button`, `wheel`, `press`, `text`"},
      {R"({"type":"move","x":0})", "missing field `y`"},
      {R"({"type":"button","button":256,"down":true,"x":0,"y":0})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"button","button":0,"down":1,"x":0,"y":0})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"wheel","deltaY":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"wheel","deltaY":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"press","key":"a","ctrl":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"press"})", "missing field `key`"},
      {R"(["move",0,0])", "invalid type: sequence, expected internally tagged enum InputEvent"},
  };
  for (const auto& [text, reason] : refused) {
    const auto read = control::read_input_event(parsed(text));
    // Ends the test on an accepted row, since error() below may be read only from a refusal.
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), reason) << text;
  }
}

// A guide item can arrive as an object or as an array of eight. Both forms must give the same kind
// of record, with null or missing optional members left empty.
TEST(GuideItemReaderTest, ReadsObjectAndArrayFormsWithOptionalMembers) {
  const auto object = guidance::read_guide_item(
      parsed(R"({"id":"p1","kind":"ARROW","x":0,"y":1,"endX":0.5,"endY":null,"text":"Ici","step":3,"colour":"red"})"));
  ASSERT_TRUE(object.has_value()) << object.error();
  // The null endY becomes an empty optional while endX keeps its 0.5, and the unknown "colour"
  // leaves no trace in the record.
  EXPECT_EQ(*object, (guidance::GuideItem{"p1", guidance::GuideKind::Arrow, 0, 1, 0.5, std::nullopt, "Ici", 3}));

  // The kind is given here as a one-key object whose content is null, the longer spelling of the
  // plain text "STEP". Optional members must hold their place in an array, so the absent ones are
  // written as null.
  const auto array = guidance::read_guide_item(parsed(R"(["s",{"STEP":null},0.1,0.2,null,null,null,99])"));
  ASSERT_TRUE(array.has_value()) << array.error();
  // The three nulls become empty optionals, and 99 is still read as the step because it stands in
  // the eighth place.
  EXPECT_EQ(*array, (guidance::GuideItem{"s", guidance::GuideKind::Step, 0.1, 0.2, {}, {}, {}, 99}));

  // Limits are the frame check's business: step 0 and x 7 are read as they are.
  const auto unchecked = guidance::read_guide_item(parsed(R"({"id":"","kind":"HALO","x":7,"y":0,"step":0})"));
  ASSERT_TRUE(unchecked.has_value());
  // The zero is kept as a number and neither refused nor replaced. The same item also shows an
  // empty id being accepted by the reader.
  EXPECT_EQ(unchecked->step, std::uint8_t{0});

  // A step of 300 is refused although limits are checked elsewhere, because it does not fit in the
  // u8 that stores it. The array of four fails on its length even though the four values it lacks
  // could have been null. A kind written as an object must hold null, so {"HALO":1} is refused for
  // its content.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"id":"a","kind":"HALO","x":0,"y":0,"step":300})", "invalid value: integer `300`, expected u8"},
      {R"({"id":"a","kind":"HALO","x":0,"y":0,"step":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"id":"a","kind":"HALO","y":0})", "missing field `x`"},
      {R"({"id":"a","kind":{"HALO":1},"x":0,"y":0})", "invalid type: integer `1`, expected unit variant"},
      {R"({"id":"a","kind":2,"x":0,"y":0})", "invalid type: integer `2`, expected variant identifier"},
      {R"(["a","HALO",0,0])", "invalid length 4, expected struct GuideItem with 8 elements"},
      {R"({"id":4,"kind":"HALO","x":0,"y":0})", "invalid type: integer `4`, expected a string"},
  };
  for (const auto& [text, reason] : refused) {
    const auto read = guidance::read_guide_item(parsed(text));
    // As above, a refusal is needed before its reason can be read.
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), reason) << text;
  }
  // The list reader wants an array: an empty object is not taken for an empty list.
  EXPECT_EQ(guidance::read_guide_items(parsed("{}")).error(), "invalid type: map, expected a sequence");
  // An empty array is a valid list of no items, not a missing argument.
  EXPECT_TRUE(guidance::read_guide_items(parsed("[]")).value().empty());
}

// Preferences are read more strictly than the other records here: unknown keys are refused and so
// is the array form. The test covers a full round trip, the defaults, then the refusals.
TEST(PreferencesReaderTest, ReadsTheRecordWithItsDefaultsAndRefusesTheRest) {
  // The keys stand in the order in which preferences_to_json writes them, without spaces, because
  // the text itself is compared after the round trip. Neighbouring switches have opposite values,
  // so two swapped fields would show.
  const std::string full =
      R"({"version":1,"autostart":false,"assistanceNotifications":true,"healthNotifications":false,)"
      R"("updateNotifications":true,"informationNotifications":false,"automaticUpdates":true,)"
      R"("healthSharingEnabled":false,"notificationsEnabled":true,"collectionIntervalSeconds":600,)"
      R"("backupReminderSnoozedUntilMs":1700000000000})";
  const auto read = health::read_preferences(parsed(full));
  ASSERT_TRUE(read.has_value()) << read.error();
  // Reading and writing back must give the same bytes. This fails if a field is dropped, renamed,
  // moved or given a default in place of the value sent.
  EXPECT_EQ(to_json_text(health::preferences_to_json(*read)), full);

  // The four notification switches and automaticUpdates default to true.
  const auto minimal = health::read_preferences(
      parsed(R"({"version":1,"autostart":true,"healthSharingEnabled":true,"notificationsEnabled":false,)"
             R"("collectionIntervalSeconds":300,"backupReminderSnoozedUntilMs":0})"));
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  // A default-constructed record must already hold what the short text says, such as an interval
  // of 300 and a snooze time of 0. Changing a default in the struct therefore breaks this test.
  health::Preferences expected;
  // The one field set apart from the struct's defaults, to match the false in the text above.
  expected.notifications_enabled = false;
  EXPECT_EQ(*minimal, expected);

  // Members without braces and without "version", so that a row can put its own version or extra
  // key around them and differ from a valid record in one point.
  const std::string base = R"("autostart":true,"healthSharingEnabled":true,"notificationsEnabled":true,)"
                           R"("collectionIntervalSeconds":300,"backupReminderSnoozedUntilMs":0)";
  // A missing switch takes its default, but an explicit null for the same switch is refused, so
  // absent and null are not the same here. The version follows the 32-bit rule: 1.0 is a wrong
  // type and -1 a wrong value.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{" + base + "}", "missing field `version`"},
      {R"({"version":1,)" + base + R"(,"colour":1})",
       "unknown field `colour`, expected one of `version`, `autostart`, `assistanceNotifications`, "
       "`healthNotifications`, `updateNotifications`, `informationNotifications`, `automaticUpdates`, "
       "`healthSharingEnabled`, `notificationsEnabled`, `collectionIntervalSeconds`, `backupReminderSnoozedUntilMs`"},
      {R"({"version":1.0,)" + base + "}", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":-1,)" + base + "}", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"healthNotifications":null,)" + base + "}", "invalid type: null, expected a boolean"},
      {"[1]", "invalid type: sequence, expected struct Preferences"},
  };
  for (const auto& [text, reason] : refused) {
    const auto refusal = health::read_preferences(parsed(text));
    // Guards the error() call below and names the row that was wrongly accepted.
    ASSERT_FALSE(refusal.has_value()) << text;
    EXPECT_EQ(refusal.error(), reason) << text;
  }
}

}  // namespace
}  // namespace velmo::dispatcher_test
