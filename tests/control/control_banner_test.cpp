// The share binding, the consent, the banner and its loop, the status, release and
// attention commands, and the release of held buttons.
#include <thread>

#include "control/control_banner.h"
#include "support/control_fixture.h"
#include "control/control_release.h"
#include "control/remote_input.h"
#include "control/share_binding.h"
#include "core/main_window.h"
#include "guidance/guidance_state.h"

namespace velmo::control_test {
namespace {

using control::MonitorCandidate;
using control::SharedMonitor;

TEST(BannerGeometry, FollowsTheSharedMonitor) {
  struct Case {
    SharedMonitor monitor;
    control::BannerGeometry expected;
  };
  const Case cases[] = {
      {{1, 0, 0, 1440, 900}, {{680, 76}, {380, 12}}},
      {{2, 0, 0, 2880, 1800}, {{1360, 152}, {760, 24}}},
      {{1, 0, 0, 600, 400}, {{600, 76}, {0, 12}}},
      {{0, 0, 0, 1440, 900}, {{680, 76}, {380, 12}}},
      {{-2, 0, 0, 1440, 900}, {{680, 76}, {380, 12}}},
      {{std::nan(""), 0, 0, 1440, 900}, {{680, 76}, {380, 12}}},
      {{1.5, -1920, -100, 1920, 1080}, {{1020, 114}, {-1470, -82}}},
  };
  for (const auto& c : cases) EXPECT_EQ(control::banner_geometry(c.monitor), c.expected) << c.monitor.width;
}

TEST(PickSharedMonitor, ExactSizeThenAspectRatioThenTheMainWindowsMonitor) {
  const auto candidate = [](std::int32_t x, std::uint32_t w, std::uint32_t h, bool main = false) {
    return MonitorCandidate{{1, x, 0, w, h}, main};
  };
  const std::vector<MonitorCandidate> two_same = {candidate(0, 1920, 1080), candidate(1920, 1920, 1080, true)};
  EXPECT_EQ(control::pick_shared_monitor(two_same, 1920, 1080), 1u);
  const std::vector<MonitorCandidate> main_elsewhere = {candidate(0, 1920, 1080), candidate(1920, 1920, 1080),
                                                        candidate(3840, 1280, 1024, true)};
  EXPECT_EQ(control::pick_shared_monitor(main_elsewhere, 1920, 1080), std::nullopt);
  const std::vector<MonitorCandidate> retina = {candidate(0, 2560, 1440)};
  EXPECT_EQ(control::pick_shared_monitor(retina, 1280, 720), 0u);
  const std::vector<MonitorCandidate> full_hd = {candidate(0, 1920, 1080)};
  EXPECT_EQ(control::pick_shared_monitor(full_hd, 1920, 1200), std::nullopt) << "0.1778 apart";
  const std::vector<MonitorCandidate> flat = {candidate(0, 1, 0)};
  EXPECT_EQ(control::pick_shared_monitor(flat, 1, 1), 0u) << "a height of 0 counts as 1";
  const std::vector<MonitorCandidate> exact_first = {candidate(0, 2560, 1440), candidate(2560, 1280, 720)};
  EXPECT_EQ(control::pick_shared_monitor(exact_first, 1280, 720), 1u) << "the near list only when no exact match";
}

class ControlBannerTest : public ControlFixture {
 protected:
  core::CommandAnswer share(Json args) {
    return call(control::remote_share_state, "remote_share_state", std::move(args));
  }
  core::CommandAnswer consent_to(bool granted) {
    return call(control::remote_control_consent, "remote_control_consent", {{"granted", granted}});
  }
  Json status() {
    auto answer = call(control::remote_control_status, "remote_control_status");
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : Json();
  }
  core::CommandAnswer attention(bool on) { return call(control::remote_attention, "remote_attention", {{"on", on}}); }
  void hold_left_button() { control::control_state(app).lock()->pressed_left = true; }
  const platform::FakeWebViewHost::FakeWindow* banner() const { return window(control::assist_banner_label); }
};

TEST_F(ControlBannerTest, AWholeScreenShareBindsItsMonitor) {
  grant({"MOUSE_CONTROL"});
  host->monitors = {{std::string("Left"), {-1920, 0}, {1920, 1080}, 1}, {std::nullopt, {0, 0}, {2560, 1440}, 2}};
  auto answer = share({{"active", true}, {"width", 2560}, {"height", 1440}, {"wholeScreen", true}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto bound = record();
  EXPECT_EQ(bound.session_id, "sess-1");
  ASSERT_TRUE(bound.shared_monitor);
  EXPECT_EQ(*bound.shared_monitor, (SharedMonitor{2, 0, 0, 2560, 1440}));
  EXPECT_EQ(*answer, Json(*bound.monitor_id));
  EXPECT_EQ(bound.monitor_id->size(), 8u + 64u);

  const std::vector<Json> unbound = {
      {{"active", true}, {"width", 2560}, {"height", 1440}, {"wholeScreen", false}},
      {{"active", true}, {"width", nullptr}, {"height", 1440}, {"wholeScreen", true}},
      {{"active", true}, {"width", 0}, {"height", 1440}, {"wholeScreen", true}},
      {{"active", true}, {"height", 1440}, {"wholeScreen", true}},
  };
  for (const auto& args : unbound) {
    answer = share(args);
    ASSERT_TRUE(answer.has_value()) << args.dump();
    EXPECT_TRUE(answer->is_null()) << args.dump();
    EXPECT_EQ(record().session_id, "sess-1") << "the session is bound without a monitor";
    EXPECT_FALSE(record().shared_monitor);
  }
  EXPECT_EQ(consent_to(true).error(), "Pour être aidé à la souris, partagez votre écran entier.");
  EXPECT_TRUE(share({{"active", false}, {"wholeScreen", false}})->is_null());
  EXPECT_FALSE(record().session_id);
}

TEST_F(ControlBannerTest, ShareAndConsentPassTheGateFirst) {
  gate_session.reset();
  EXPECT_EQ(share({{"active", true}, {"width", 1920}, {"height", 1080}, {"wholeScreen", true}}).error(), gate_refusal);
  EXPECT_EQ(consent_to(true).error(), gate_refusal);
  EXPECT_TRUE(consent_to(false)->is_null()) << "withdrawing always answers null";

  grant({});
  bind_first_monitor();
  EXPECT_EQ(consent_to(true).error(), "La prise en main n’est pas ouverte pour cette assistance.");
  capabilities = {"MOUSE_CONTROL"};
  gate_session = "sess-2";
  EXPECT_EQ(consent_to(true).error(), "Partagez d’abord votre écran.") << "the share belongs to an earlier session";
  gate_session = "sess-1";
  injector->is_trusted = false;
  EXPECT_TRUE(consent_to(true).error().starts_with("Pour que le technicien puisse vous aider à la souris"));
  EXPECT_FALSE(record().control);
}

TEST_F(ControlBannerTest, ConsentShowsTheBannerOverTheSharedMonitor) {
  grant({"MOUSE_CONTROL"});
  host->monitors = {{std::nullopt, {0, 0}, {2880, 1800}, 2}};
  bind_first_monitor();
  ASSERT_TRUE(attention(true).has_value());
  EXPECT_TRUE(window("main")->always_on_top);
  consent();
  EXPECT_TRUE(record().control);
  ASSERT_NE(banner(), nullptr);
  EXPECT_TRUE(banner()->visible);
  EXPECT_TRUE(banner()->always_on_top);
  EXPECT_FALSE(banner()->settings.focusable);
  EXPECT_FALSE(banner()->settings.decorations);
  EXPECT_TRUE(banner()->settings.transparent);
  EXPECT_EQ(banner()->settings.title, "Velmo · Le technicien a la main");
  EXPECT_EQ(banner()->settings.url, platform::local_page_url("index.html?overlay=banner"));
  EXPECT_EQ(banner()->physical_size->width, 1360u);
  EXPECT_EQ(banner()->physical_position->x, 760);
  EXPECT_FALSE(window("main")->always_on_top) << "consent takes the main window off the top";
  EXPECT_EQ(status(), (Json{{"wholeScreen", true}, {"control", true}, {"paused", false}}));

  ASSERT_TRUE(call(control::remote_control_release, "remote_control_release")->is_null());
  EXPECT_FALSE(banner()->visible);
  EXPECT_EQ(status(), (Json{{"wholeScreen", true}, {"control", false}, {"paused", false}}));
}

TEST_F(ControlBannerTest, ABannerThatCannotBeBuiltReleasesControl) {
  grant({"MOUSE_CONTROL"});
  bind_first_monitor();
  host->fail_create = "no window";
  EXPECT_EQ(consent_to(true).error(), "Bandeau de prise en main indisponible.");
  EXPECT_FALSE(record().control);
  host->fail_create.reset();
  host->fail_show = "no show";
  EXPECT_EQ(consent_to(true).error(), "Bandeau indisponible.");
  EXPECT_FALSE(record().control);
}

TEST_F(ControlBannerTest, TheLoopKeepsBannerAndControlInLineWithTheGate) {
  grant({"MOUSE_CONTROL"});
  bind_first_monitor();
  consent();
  ASSERT_TRUE(host->hide(control::assist_banner_label).has_value());
  run(control::refresh_control_banner(app));
  EXPECT_TRUE(banner()->visible) << "a hidden banner is shown again";

  capabilities.clear();
  run(control::refresh_control_banner(app));
  EXPECT_FALSE(record().control) << "a withdrawn MOUSE_CONTROL releases control";
  EXPECT_FALSE(banner()->visible);
  EXPECT_TRUE(record().shared_monitor) << "the binding stays";

  capabilities = {"MOUSE_CONTROL"};
  consent();
  gate_session.reset();  // the main window was hidden, say
  hold_left_button();
  run(control::refresh_control_banner(app));
  EXPECT_FALSE(banner()->visible);
  EXPECT_EQ(status(), (Json{{"wholeScreen", false}, {"control", false}, {"paused", false}}));
  ASSERT_EQ(injector->posted().size(), 1u) << "the held button was let go while the monitor was bound";
  EXPECT_EQ(injector->posted()[0].mouse, platform::MouseEventType::LeftUp);
}

// Without a bound share the loop sleeps: a binding made behind its back is not looked at
// until something wakes it; binding a share wakes it, and it keeps its period from then.
TEST_F(ControlBannerTest, TheLoopSleepsWithoutABoundShareAndWatchesOnceOneBinds) {
  grant({"MOUSE_CONTROL"});
  control::start_control_banner_task(app);
  runtime->run_until_idle();  // nothing bound: asleep
  const auto turn = [&] {
    std::this_thread::sleep_for(control::control_banner_period * 2);
    for (int i = 0; i < 3; ++i) {
      runtime->run_until_idle();
      main_thread.drain();
    }
  };

  control::control_state(app).lock()->session_id = "unknown-session";
  turn();
  EXPECT_TRUE(record().session_id) << "asleep: no pass ran";
  control::control_state(app).banner_loop.wake();
  turn();
  EXPECT_FALSE(record().session_id) << "woken: a binding the gate does not name is undone";

  bind_first_monitor();
  consent();
  ASSERT_TRUE(host->hide(control::assist_banner_label).has_value());
  turn();
  EXPECT_TRUE(banner()->visible) << "watching: the next timed pass shows the hidden banner again";
}

TEST_F(ControlBannerTest, StatusDetectsLocalInputAndThePauseEnds) {
  grant({"MOUSE_CONTROL"});
  bind_first_monitor();
  consent();
  advance(std::chrono::milliseconds(500));
  local_input_now();
  EXPECT_EQ(status()["paused"], true);
  advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(status()["paused"], true);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(status()["paused"], false);
}

TEST_F(ControlBannerTest, ReadingsThatWobbleByAMillisecondDoNotRenewThePause) {
  grant({"MOUSE_CONTROL"});
  bind_first_monitor();
  consent();
  idle->wobble = true;
  advance(std::chrono::milliseconds(500));
  local_input_now();
  EXPECT_EQ(status()["paused"], true);
  for (int step = 0; step < 29; ++step) {
    advance(std::chrono::milliseconds(100));
    EXPECT_EQ(status()["paused"], true) << step;
  }
  advance(std::chrono::milliseconds(100));
  EXPECT_EQ(status()["paused"], false) << "3 s after the last real input";
}

TEST_F(ControlBannerTest, ReleaseLetsHeldButtonsGoInOrderAtThePointer) {
  grant({"MOUSE_CONTROL"});
  bind_first_monitor();
  consent();
  {
    auto held = control::control_state(app).lock();
    held->pressed_left = held->pressed_middle = held->pressed_right = true;
  }
  injector->set_pointer(platform::DisplayPoint{12, 34});
  injector->clear();
  control::release_control(app);
  const auto posted = injector->posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].mouse, platform::MouseEventType::LeftUp);
  EXPECT_EQ(posted[0].button, platform::MouseButton::Left);
  EXPECT_EQ(posted[1].mouse, platform::MouseEventType::OtherUp);
  EXPECT_EQ(posted[1].button, platform::MouseButton::Center);
  EXPECT_EQ(posted[2].mouse, platform::MouseEventType::RightUp);
  for (const auto& event : posted) EXPECT_EQ(event.at, (platform::DisplayPoint{12, 34}));

  control::RemoteControl unbound;
  unbound.pressed_left = true;
  unbound.devices = devices;
  control::release_pressed_buttons(unbound);
  EXPECT_FALSE(unbound.pressed_left);
  EXPECT_EQ(injector->posted().size(), 3u) << "nothing is posted without a bound monitor";
}

TEST_F(ControlBannerTest, APoisonedRecordStillHidesTheBannerAndClearsTheGuidance) {
  grant({"MOUSE_CONTROL"});
  bind_first_monitor();
  consent();
  *guidance::guidance_state(app).frame.lock() = guidance::GuideFrame{};
  poison_control_state();
  control::reset_control_state(app);
  main_thread.drain();
  EXPECT_FALSE(banner()->visible);
  EXPECT_FALSE(*guidance::guidance_state(app).frame.lock());
  EXPECT_EQ(status(), (Json{{"wholeScreen", false}, {"control", false}, {"paused", false}}));
  EXPECT_EQ(consent_to(true).error(), "Assistance indisponible.");
  EXPECT_EQ(share({{"active", true}, {"width", 1920}, {"height", 1080}, {"wholeScreen", true}}).error(),
            "Assistance indisponible.");
}

TEST_F(ControlBannerTest, AttentionNeedsAnAssistanceInProgress) {
  EXPECT_EQ(attention(true).error(), "Aucune assistance en cours.");
  EXPECT_TRUE(attention(false)->is_null());
  grant({});
  ASSERT_TRUE(host->hide("main").has_value());
  ASSERT_TRUE(attention(true)->is_null());
  EXPECT_TRUE(window("main")->visible);
  EXPECT_TRUE(window("main")->always_on_top);
  EXPECT_TRUE(window("main")->focused);
  EXPECT_TRUE(window("main")->attention_requested);
  ASSERT_TRUE(attention(false)->is_null());
  EXPECT_FALSE(window("main")->always_on_top);
  ASSERT_TRUE(host->destroy("main").has_value());
  EXPECT_EQ(attention(false).error(), "Fenêtre Mon Velmo indisponible.");
}

}  // namespace
}  // namespace velmo::control_test
