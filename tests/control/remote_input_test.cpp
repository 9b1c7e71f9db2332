// The technician's input under its guards, on a recording injector: where points land,
// the pause after local activity, the rate limit, the key table and the refusals.
#include <cmath>
#include <limits>

#include "support/control_fixture.h"
#include "control/control_banner.h"
#include "control/control_release.h"
#include "control/remote_input.h"
#include "control/share_binding.h"
#include "platform/fake/url_opener.h"
#include "platform/linux/desktop_session.h"

namespace velmo::control_test {
namespace {

using platform::FakeInputInjector;
using platform::MouseButton;
using platform::MouseEventType;
using Kind = FakeInputInjector::Posted::Kind;

Json move(double x, double y) { return {{"event", {{"type", "move"}, {"x", x}, {"y", y}}}}; }
Json button(int number, bool down, double x = 0.5, double y = 0.5) {
  return {{"event", {{"type", "button"}, {"button", number}, {"down", down}, {"x", x}, {"y", y}}}};
}
Json press(std::string key, Json flags = Json::object()) {
  Json event = {{"type", "press"}, {"key", std::move(key)}};
  for (auto& [name, value] : flags.items()) event[name] = value;
  return {{"event", event}};
}
Json text(std::string typed) { return {{"event", {{"type", "text"}, {"text", std::move(typed)}}}}; }
Json wheel(std::int64_t delta) { return {{"event", {{"type", "wheel"}, {"deltaY", delta}}}}; }

class RemoteInputTest : public ControlFixture {
 protected:
  void SetUp() override {
    grant({"MOUSE_CONTROL", "KEYBOARD_CONTROL"});
    bind_first_monitor();
    consent();
    injector->clear();
  }
  core::CommandAnswer input(Json args) { return call(control::remote_input, "remote_input", std::move(args)); }
  static std::string refusal(const core::CommandAnswer& answer) { return answer ? "null" : answer.error(); }
  void use_monitor(control::SharedMonitor monitor) {
    auto held = control::control_state(app).lock();
    held->shared_monitor = monitor;
  }
};

TEST_F(RemoteInputTest, FractionsOfTheMonitorBecomeDisplayPoints) {
  struct Case {
    control::SharedMonitor monitor;
    double x, y;
    platform::DisplayPoint expected;
  };
  const Case cases[] = {
      {{1, 0, 0, 1920, 1080}, 1, 1, {1919, 1079}},
      {{2, 2880, 0, 2880, 1800}, 0.5, 0.5, {2159.75, 449.75}},
      {{0, -1920, 0, 1920, 1080}, 0, 0, {-1920, 0}},  // scale 0 counts as 1
      {{std::nan(""), 0, 0, 0, 0}, 1, 1, {0, 0}},     // an empty monitor keeps its corner
  };
  for (const auto& c : cases) {
    use_monitor(c.monitor);
    injector->clear();
    ASSERT_TRUE(input(move(c.x, c.y)).has_value());
    const auto posted = injector->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].mouse, MouseEventType::Moved);
    EXPECT_EQ(posted[0].at, c.expected);
  }
}

TEST_F(RemoteInputTest, MalformedValuesAreRefusedBeforeAnythingIsPosted) {
  const std::pair<Json, std::string> cases[] = {
      {move(1.0000001, 0), "Position incorrecte."},
      {move(-0.1, 0), "Position incorrecte."},
      {move(0.5, std::numeric_limits<double>::infinity()), "Position incorrecte."},
      {button(3, true), "Bouton incorrect."},
      {button(0, true, 2, 0), "Position incorrecte."},
      {press("é"), "Touche non prise en charge."},
      {press(""), "Touche non prise en charge."},
      {press("Shift"), "Touche non prise en charge."},
      {press("F13"), "Touche non prise en charge."},
      {press(";"), "Touche non prise en charge."},
      {text(""), "Texte incorrect."},
      {text(std::string(65, 'a')), "Texte incorrect."},
      {text("a\nb"), "Texte incorrect."},
      {text("a\tb"), "Texte incorrect."},
      {text("a\u0085b"), "Texte incorrect."},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(refusal(input(args)), expected) << args.dump();
  }
  EXPECT_TRUE(injector->posted().empty());
  EXPECT_TRUE(input(move(-0.0, 0)).has_value()) << "-0 is 0";
  EXPECT_FALSE(record().pressed_right);
}

TEST_F(RemoteInputTest, KeysFollowTheMacTableWithCtrlAsCommand) {
  struct Case {
    Json args;
    std::uint16_t code;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {press("c", {{"ctrl", true}}), 8, platform::kFlagCommand},
      {press("c", {{"meta", true}}), 8, platform::kFlagControl},
      {press("A"), 0, 0},
      {press("q", {{"shift", true}, {"alt", true}}), 12, platform::kFlagShift | platform::kFlagAlternate},
      {press("1"), 18, 0},
      {press("5"), 23, 0},
      {press("0"), 29, 0},
      {press("m"), 46, 0},
      {press(" "), 49, 0},
      {press("Enter"), 36, 0},
      {press("Backspace"), 51, 0},
      {press("Meta"), 55, 0},
      {press("Insert"), 114, 0},
      {press("Delete"), 117, 0},
      {press("ArrowUp"), 126, 0},
      {press("F1"), 122, 0},
      {press("F12"), 111, 0},
  };
  for (const auto& c : cases) {
    injector->clear();
    ASSERT_TRUE(input(c.args).has_value()) << c.args.dump();
    const auto posted = injector->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_TRUE(posted[0].down);
    EXPECT_FALSE(posted[1].down);
    for (const auto& event : posted) {
      EXPECT_EQ(event.kind, Kind::Key);
      EXPECT_EQ(event.key, c.code) << c.args.dump();
      EXPECT_EQ(event.flags, c.flags) << c.args.dump();
    }
  }
}

TEST_F(RemoteInputTest, TextIsTypedCharacterByCharacter) {
  ASSERT_TRUE(input(text("é")).has_value());
  auto posted = injector->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].kind, Kind::Unicode);
  EXPECT_EQ(posted[0].text, u"é");

  injector->clear();
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "😀";
  ASSERT_TRUE(input(text(emoji)).has_value()) << "64 characters, 256 bytes";
  posted = injector->posted();
  ASSERT_EQ(posted.size(), 128u);
  EXPECT_EQ(posted[0].text, u"😀") << "its UTF-16 form, a surrogate pair";

  injector->clear();
  injector->fail_after = 3;
  EXPECT_EQ(refusal(input(text("abc"))), "BLOCKED");
  EXPECT_EQ(injector->posted().size(), 3u) << "what was typed stays typed";
}

TEST_F(RemoteInputTest, WheelAmountsAreNegatedAndClamped) {
  const std::pair<std::int64_t, std::int32_t> cases[] = {
      {100, -100}, {-100, 100}, {5000, -1200}, {std::numeric_limits<std::int32_t>::min(), 1200}, {0, 0}};
  for (const auto& [delta, expected] : cases) {
    injector->clear();
    ASSERT_TRUE(input(wheel(delta)).has_value());
    ASSERT_EQ(injector->posted().size(), 1u);
    EXPECT_EQ(injector->posted()[0].pixels, expected) << delta;
  }
}

TEST_F(RemoteInputTest, ButtonsMoveFirstAndRecordWhatTheyHold) {
  ASSERT_TRUE(input(button(2, true, 0, 0)).has_value());
  auto posted = injector->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].mouse, MouseEventType::Moved);
  EXPECT_EQ(posted[0].button, MouseButton::Right);
  EXPECT_EQ(posted[1].mouse, MouseEventType::RightDown);
  EXPECT_TRUE(record().pressed_right);

  injector->fail_after = 0;
  EXPECT_EQ(refusal(input(button(1, true))), "BLOCKED");
  EXPECT_TRUE(record().pressed_middle) << "recorded before posting, whatever the outcome";
}

TEST_F(RemoteInputTest, TheFourHundredAndFirstEventOfASecondIsRefused) {
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(input(move(0.5, 0.5)).has_value()) << i;
  EXPECT_EQ(refusal(input(move(0.5, 0.5))), "RATE");
  advance(std::chrono::milliseconds(999));
  EXPECT_EQ(refusal(input(move(0.5, 0.5))), "RATE") << "the rest of the window is refused too";
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(input(move(0.5, 0.5)).has_value()) << "a new window opens a second after the first event";
  EXPECT_EQ(injector->posted().size(), 401u);
}

TEST_F(RemoteInputTest, LocalActivityPausesInputAndLetsHeldButtonsGo) {
  ASSERT_TRUE(input(button(0, true, 0.25, 0.25)).has_value());
  advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(input(move(0.5, 0.5)).has_value()) << "no input since the program's own";

  // The user, 100 ms after the program's last post was taken: no time window lets it pass
  // for that post's echo.
  advance(std::chrono::milliseconds(100));
  local_input_now();
  injector->clear();
  injector->set_pointer(platform::DisplayPoint{300, 200});
  EXPECT_EQ(refusal(input(move(0.5, 0.5))), "USER_ACTIVE");
  auto posted = injector->posted();
  ASSERT_EQ(posted.size(), 1u) << "the held left button is let go at once";
  EXPECT_EQ(posted[0].mouse, MouseEventType::LeftUp);
  EXPECT_EQ(posted[0].at, (platform::DisplayPoint{300, 200})) << "where the pointer is now";
  EXPECT_FALSE(record().pressed_left);
  EXPECT_TRUE(record().control) << "control stays on during the pause";

  advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(refusal(input(move(0.5, 0.5))), "USER_ACTIVE");
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(input(move(0.5, 0.5)).has_value());
}

// The display server of a busy machine: the program's posts reach it late, when it gets
// round to reading the injector's connection (`catch_up`) or when the program asks that
// connection a question (the pointer's place), whose answer comes after the posts before
// it. Each post is registered as input when it arrives; the user's input at once.
class LateServer final : public platform::InputInjector, public platform::InputIdle {
 public:
  bool trusted() override { return true; }
  std::optional<platform::DisplayPoint> pointer_location() override {
    catch_up();
    return platform::DisplayPoint{};
  }
  bool post_mouse(MouseEventType, MouseButton, platform::DisplayPoint) override { return post(); }
  bool post_scroll(std::int32_t) override { return post(); }
  bool post_key(std::uint16_t, bool, std::uint64_t) override { return post(); }
  bool post_unicode(const std::u16string&, bool) override { return post(); }
  std::optional<double> seconds_since_input() override {
    return control::control_clock_difference(devices->monotonic_ms(), last_input_ms) / 1000.0;
  }

  void catch_up() {
    if (waiting == 0) return;
    waiting = 0;
    last_input_ms = devices->monotonic_ms();
  }
  void user_input_now() { last_input_ms = devices->monotonic_ms(); }

  const control::ControlDevices* devices = nullptr;
  std::uint32_t last_input_ms = 0;
  int waiting = 0;  // posts not yet read

 private:
  bool post() {
    ++waiting;
    return true;
  }
};

class LateServerTest : public ControlFixture {
 protected:
  void SetUp() override {
    late_devices = std::make_shared<control::ControlDevices>(server, server, clock, desktop);
    server->devices = late_devices.get();
    server->last_input_ms = late_devices->monotonic_ms() - 60'000;
    app.provide<const control::ControlDevices>(late_devices);
    grant({"MOUSE_CONTROL", "KEYBOARD_CONTROL"});
    bind_first_monitor();
    consent();
  }
  core::CommandAnswer input(Json args) { return call(control::remote_input, "remote_input", std::move(args)); }

  std::shared_ptr<LateServer> server = std::make_shared<LateServer>();
  std::shared_ptr<control::ControlDevices> late_devices;
};

TEST_F(LateServerTest, TheProgramsOwnEventsTakenLateAreNotTheUsers) {
  // Each of the technician's moves reaches the server long after it was posted (300 ms,
  // then 15 s): none of them may pass for the user's and pause control.
  for (const auto late : {std::chrono::milliseconds(300), std::chrono::milliseconds(15'000)}) {
    for (int step = 0; step < 5; ++step) {
      ASSERT_TRUE(input(move(0.1 * step, 0.5)).has_value()) << late.count() << " ms, move " << step;
      advance(late);
      server->catch_up();
    }
  }
  EXPECT_FALSE(record().paused_until.has_value());

  // The user's own input still pauses control, for 3 s after it.
  advance(std::chrono::milliseconds(40));
  server->user_input_now();
  const auto paused = input(move(0.5, 0.5));
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error(), "USER_ACTIVE");
  advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(input(move(0.5, 0.5)).has_value());
  advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(input(move(0.5, 0.5)).has_value());
  // An input between two of the program's own is the user's too.
  advance(std::chrono::milliseconds(10));
  server->user_input_now();
  advance(std::chrono::milliseconds(10));
  EXPECT_FALSE(input(move(0.5, 0.5)).has_value());
}

TEST_F(RemoteInputTest, GuardsAnswerTheirWordsInOrder) {
  capabilities.erase("KEYBOARD_CONTROL");
  EXPECT_EQ(refusal(input(press("a"))), "KEYBOARD_OFF");
  EXPECT_EQ(refusal(input(text("a"))), "KEYBOARD_OFF");
  EXPECT_TRUE(input(move(0.1, 0.1)).has_value()) << "the mouse still plays";
  EXPECT_TRUE(input(wheel(10)).has_value());
  EXPECT_TRUE(record().control) << "a missing keyboard capability does not release control";

  injector->is_trusted = false;
  EXPECT_EQ(refusal(input(move(0.1, 0.1))), "BLOCKED");
  injector->is_trusted = true;

  capabilities.erase("MOUSE_CONTROL");
  EXPECT_EQ(refusal(input(move(0.1, 0.1))), "CONTROL_OFF");
  EXPECT_FALSE(record().control) << "a withdrawn MOUSE_CONTROL releases control";
}

TEST_F(RemoteInputTest, AClosedGateOrAnotherSessionTurnsControlOff) {
  gate_session = "sess-2";
  EXPECT_EQ(refusal(input(move(0.1, 0.1))), "CONTROL_OFF");
  EXPECT_TRUE(record().control) << "another session only refuses";
  gate_session.reset();
  EXPECT_EQ(refusal(input(move(0.1, 0.1))), "CONTROL_OFF");
  EXPECT_FALSE(record().control);
  EXPECT_TRUE(injector->posted().empty());
}

TEST_F(RemoteInputTest, APoisonedRecordAnswersAssistanceUnavailable) {
  poison_control_state();
  EXPECT_EQ(refusal(input(move(0.1, 0.1))), "Assistance indisponible.");
}

TEST(DisplayServerTest, TheSessionTypeDecidesThenTheDisplaysNamed) {
  using platform::display_server_from;
  using platform::DisplayServer;
  const struct {
    std::optional<std::string_view> session_type, wayland, x11;
    DisplayServer expected;
  } cases[] = {
      {"wayland", std::nullopt, ":0", DisplayServer::Wayland},  // DISPLAY names the compatibility server
      {"x11", "wayland-0", ":0", DisplayServer::X11},
      {"tty", "wayland-0", ":0", DisplayServer::Wayland},
      {std::nullopt, std::nullopt, ":99", DisplayServer::X11},  // Xvfb started by hand
      {"tty", std::nullopt, std::nullopt, DisplayServer::Unknown},
      {std::nullopt, "", "", DisplayServer::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_server_from(c.session_type, c.wayland, c.x11), c.expected)
        << c.session_type.value_or("-") << " " << c.wayland.value_or("-") << " " << c.x11.value_or("-");
  }
}

TEST_F(RemoteInputTest, AWaylandSessionBlocksInputWithoutAskingForAPermission) {
  // XTest reaches only the X11 compatibility clients there: nothing would reach the desktop.
  desktop->server = platform::DisplayServer::Wayland;
  for (const Json& event : {move(0.5, 0.5), button(0, true), wheel(100), press("a"), text("Bonjour")}) {
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(refusal(input(event)), "BLOCKED");
  }
  EXPECT_TRUE(injector->posted().empty());

  // Granting control again is refused as a banner that cannot be placed, not as a missing
  // permission: no settings page is opened.
  auto opener = std::make_shared<platform::FakeUrlOpener>();
  app.provide<platform::UrlOpener>(opener);
  control::release_control(app);
  const auto granted = call(control::remote_control_consent, "remote_control_consent", {{"granted", true}});
  ASSERT_FALSE(granted.has_value());
  EXPECT_EQ(granted.error(), "Bandeau indisponible.");
  EXPECT_TRUE(opener->opened().empty());
  EXPECT_FALSE(record().control);
  ASSERT_NE(window(control::assist_banner_label), nullptr);
  EXPECT_FALSE(window(control::assist_banner_label)->visible) << "the banner is not shown again";

  // Where XTest is missing in an X11 session, the answer says so and opens nothing: there is
  // no settings pane to send the user to.
  desktop->server = platform::DisplayServer::X11;
  injector->is_trusted = false;
  const auto untrusted = call(control::remote_control_consent, "remote_control_consent", {{"granted", true}});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("Pour que le technicien puisse vous aider à la souris"));
  EXPECT_NE(untrusted.error().find("XTest"), std::string::npos);
  EXPECT_TRUE(opener->opened().empty());
}

}  // namespace
}  // namespace velmo::control_test
