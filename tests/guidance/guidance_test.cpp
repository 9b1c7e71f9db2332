// The guidance overlay, its permission and upkeep, the technician's frames and the page's
// snapshot.
#include <thread>

#include "support/control_fixture.h"
#include "control/share_binding.h"
#include "engine/remote_runtime_state.h"
#include "guidance/guidance_overlay.h"
#include "guidance/guidance_permission.h"
#include "guidance/guidance_state.h"
#include "control/monitor_id.h"
#include "guidance/remote_guide.h"

namespace velmo::control_test {
namespace {

using guidance::GuideFrame;

// The default item is a pointer in the middle of the screen, as coordinates are fractions from 0
// to 1. Repeated items share one id, which the frame check accepts.
Json items(int count, Json item = {{"id", "p"}, {"kind", "POINTER"}, {"x", 0.5}, {"y", 0.5}}) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(item);
  return list;
}

class GuidanceTest : public ControlFixture {
 protected:
  void SetUp() override {
    // The left monitor starts at x = -1920 and the second at the origin, so an overlay placed at x
    // = 0 shows that the bound monitor was used and not the first in the list.
    host->monitors = {{std::string("Left"), {-1920, 0}, {1920, 1080}, 1}, {std::nullopt, {0, 0}, {1920, 1080}, 1}};
    grant({"POINTER_GUIDANCE"});
  }
  // Binds the second monitor (the first one is not where the main window is).
  void bind_second_monitor() {
    control::SharedMonitor shared{1, 0, 0, 1920, 1080};
    // The lock is held until the helper returns, so the session, monitor and devices change
    // together and are released before a test issues its first command.
    auto held = control::control_state(app).lock();
    held->session_id = "sess-1";
    held->shared_monitor = shared;
    // The id is computed now and stored. Changing or removing the host's monitor later leaves this
    // value stale, which several tests rely on.
    held->monitor_id = control::monitor_id(host->monitors[1]);
    held->devices = devices;
  }
  core::CommandAnswer guide(Json list) {
    return call(guidance::remote_guide, "remote_guide", {{"items", std::move(list)}});
  }
  // The lock lasts for this one statement and the caller gets a copy, so a result kept earlier
  // does not follow later changes.
  std::optional<GuideFrame> shown() { return *guidance::guidance_state(app).frame.lock(); }
  const platform::FakeWebViewHost::FakeWindow* overlay() const { return window(guidance::guidance_overlay_label); }
  // Other events may be emitted too, so the list is filtered by name. A null payload in it is the
  // signal to clear the drawing.
  std::vector<Json> overlay_events() const {
    std::vector<Json> payloads;
    for (const auto& event : host->emitted()) {
      if (event.event == "velmo-guidance") payloads.push_back(event.payload);
    }
    return payloads;
  }
  // Builds a frame that passes the structural check without any items. Whether it is allowed then
  // depends on the session's grant, the consent time and the bound monitor, which the tests vary.
  GuideFrame guide_frame(std::uint64_t sequence) {
    GuideFrame frame;
    frame.session_id = "sess-1";
    frame.grant_id = "grant-7";
    frame.monitor_id = control::monitor_id(host->monitors[1]);
    frame.mode = "GUIDE";
    frame.consent_recorded = true;
    frame.sequence = sequence;
    // Three seconds lies within the five-second limit that frames must respect, so a test has to
    // move the clock to make this frame expire.
    frame.expires_at_ms = clock->now_ms() + 3000;
    return frame;
  }
};

TEST_F(GuidanceTest, PeerFramesAreShownOverTheBoundMonitor) {
  bind_second_monitor();
  ASSERT_TRUE(guide(items(2))->is_null());
  const auto frame = shown();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->mode, "PEER");
  EXPECT_EQ(frame->grant_id, "peer");
  EXPECT_EQ(frame->sequence, 1u);
  // Peer frames get four seconds from the moment of the command. The test clock stands still, so
  // the exact value can be compared.
  EXPECT_EQ(frame->expires_at_ms, clock->now_ms() + 4000);
  EXPECT_EQ(frame->monitor_id, control::monitor_id(host->monitors[1]));
  ASSERT_NE(overlay(), nullptr);
  EXPECT_TRUE(overlay()->visible);
  // The overlay covers the monitor, so it must let clicks through and take no focus, or the user
  // could not work beneath it.
  EXPECT_TRUE(overlay()->ignore_cursor_events);
  EXPECT_FALSE(overlay()->settings.focusable);
  EXPECT_FALSE(overlay()->settings.decorations);
  EXPECT_TRUE(overlay()->settings.transparent);
  EXPECT_TRUE(overlay()->settings.always_on_top);
  EXPECT_EQ(overlay()->settings.title, "Velmo · Guide");
  EXPECT_EQ(overlay()->physical_position->x, 0);
  EXPECT_EQ(overlay()->physical_size->width, 1920u);
  ASSERT_EQ(overlay_events().size(), 1u);
  // The page receives the same frame that is stored, so the event and a later snapshot agree.
  EXPECT_EQ(overlay_events()[0], guidance::guide_frame_json(*frame));

  ASSERT_TRUE(guide(items(1))->is_null());
  EXPECT_EQ(shown()->sequence, 2u);
  EXPECT_EQ(overlay_events().size(), 2u);

  ASSERT_TRUE(guide(Json::array())->is_null()) << "an empty list clears";
  EXPECT_FALSE(shown());
  EXPECT_FALSE(overlay()->visible);
  // Clearing hides the window but keeps it, and sends null so that the page drops its last
  // drawing.
  EXPECT_TRUE(overlay_events().back().is_null());
}

TEST_F(GuidanceTest, RefusedFramesUseTheirSequenceAndLeaveTheDrawing) {
  bind_second_monitor();
  ASSERT_TRUE(guide(items(1))->is_null());
  EXPECT_EQ(guide(items(65)).error(), "Indications refusées.");
  // A STEP item needs a number from 1 to 99, so zero makes this one invalid although its other
  // members are fine.
  Json bad_step = {{"id", "s"}, {"kind", "STEP"}, {"x", 0}, {"y", 0}, {"step", 0}};
  EXPECT_EQ(guide(items(1, bad_step)).error(), "Indications refusées.");
  EXPECT_EQ(shown()->sequence, 1u) << "the current drawing stays";
  ASSERT_TRUE(guide(items(1))->is_null());
  // The two refusals used up numbers 2 and 3, so the next accepted frame is 4. Numbers may have
  // gaps but are not reused within a session.
  EXPECT_EQ(shown()->sequence, 4u);

  grant({"POINTER_GUIDANCE"});
  // The session must change both in the gate and in the control state below. The sequence restarts
  // because the new frame belongs to another session.
  gate_session = "sess-9";
  {
    auto held = control::control_state(app).lock();
    held->session_id = "sess-9";
  }
  ASSERT_TRUE(guide(items(1))->is_null());
  EXPECT_EQ(shown()->sequence, 1u) << "another session starts again at 1";
}

TEST_F(GuidanceTest, PeerFramesNeedAWholeScreenAndAGuidanceCapability) {
  EXPECT_EQ(guide(items(1)).error(), "Partagez votre écran entier pour être guidé.") << "no monitor bound";
  bind_second_monitor();
  // Either ANNOTATIONS or POINTER_GUIDANCE is enough. MOUSE_CONTROL alone is not, and the answer
  // is then the same as when no monitor is bound.
  capabilities = {"ANNOTATIONS"};
  EXPECT_TRUE(guide(items(1))->is_null()) << "annotations alone allow guidance";
  capabilities = {"MOUSE_CONTROL"};
  EXPECT_EQ(guide(items(1)).error(), "Partagez votre écran entier pour être guidé.");
  capabilities = {"POINTER_GUIDANCE"};
  gate_session.reset();
  EXPECT_EQ(guide(items(1)).error(), "Partagez votre écran entier pour être guidé.");
}

TEST_F(GuidanceTest, AFrameOfAnUnpluggedMonitorIsRefused) {
  bind_second_monitor();
  // The binding still names the second monitor, but the host no longer lists it. That gives its
  // own error, distinct from having no binding.
  host->monitors.pop_back();
  EXPECT_EQ(guide(items(1)).error(), "L’écran sélectionné n’est plus disponible.");
  EXPECT_FALSE(shown());
}

TEST_F(GuidanceTest, TheOverlayIsBuiltOnceAndFailuresAreNamed) {
  bind_second_monitor();
  // The two failures leave different states. When the window cannot be created no frame is stored,
  // but when it cannot be shown the frame stays and the next command tries the same window again.
  host->fail_create = "no window";
  EXPECT_EQ(guide(items(1)).error(), "Indications visuelles indisponibles.");
  EXPECT_FALSE(shown());
  host->fail_create.reset();
  host->fail_show = "no show";
  EXPECT_EQ(guide(items(1)).error(), "Guide indisponible.");
  EXPECT_TRUE(shown()) << "a frame that could not be shown stays stored";
  host->fail_show.reset();
  ASSERT_TRUE(guide(items(1))->is_null());
  ASSERT_TRUE(guide(items(1))->is_null());
  // One label after a failed creation, a failed show and two successes proves that the existing
  // window is reused.
  EXPECT_EQ(std::ranges::count(host->window_labels(), std::string(guidance::guidance_overlay_label)), 1);
}

TEST_F(GuidanceTest, NoOverlayInAWaylandSessionOrWithoutACompositor) {
  bind_second_monitor();
  const struct {
    platform::DisplayServer server;
    bool composited;
  } refused[] = {
      {platform::DisplayServer::Wayland, true},  // the window could not cover the monitor
      {platform::DisplayServer::X11, false},     // its transparent parts would black the screen out
      {platform::DisplayServer::Wayland, false},
  };
  for (const auto& c : refused) {
    desktop->server = c.server;
    desktop->is_composited = c.composited;
    EXPECT_EQ(guide(items(1)).error(), "Indications visuelles indisponibles.");
    EXPECT_EQ(overlay(), nullptr) << "no overlay window is built";
    // The refusal comes before anything is stored or emitted, so the loop has nothing to watch and
    // the page nothing to draw.
    EXPECT_FALSE(shown());
    EXPECT_TRUE(overlay_events().empty());
  }
  // Restoring both conditions makes the next command succeed, so an earlier refusal is not
  // remembered.
  desktop->server = platform::DisplayServer::X11;
  desktop->is_composited = true;
  ASSERT_TRUE(guide(items(1))->is_null());
  ASSERT_NE(overlay(), nullptr);
  EXPECT_TRUE(overlay()->visible);
}

TEST_F(GuidanceTest, GuideFramesNeedTheSessionsGrantAndConsent) {
  bind_second_monitor();
  {
    auto runtime = engine::remote_runtime_state(app).lock();
    runtime->session->guidance_grant_id = "grant-7";
  }
  // The frame itself claims recorded consent, but that is not enough: the session must hold a
  // consent time of its own.
  EXPECT_FALSE(guidance::guide_frame_allowed(app, guide_frame(1))) << "no consent time";
  engine::remote_runtime_state(app).lock()->session->guidance_consented_at_ms = 5;
  EXPECT_TRUE(guidance::guide_frame_allowed(app, guide_frame(1)));
  auto other_grant = guide_frame(1);
  other_grant.grant_id = "grant-8";
  EXPECT_FALSE(guidance::guide_frame_allowed(app, other_grant));
  auto peer = guide_frame(1);
  peer.mode = "PEER";
  EXPECT_TRUE(guidance::guide_frame_allowed(app, peer)) << "a PEER frame passes whatever its grant";
  // The bound monitor is required of PEER frames as well, even though their grant is not compared.
  peer.monitor_id = control::monitor_id(host->monitors[0]);
  EXPECT_FALSE(guidance::guide_frame_allowed(app, peer)) << "another monitor than the bound one";
}

TEST_F(GuidanceTest, TheLoopClearsAFrameOnceItIsNoLongerAllowed) {
  bind_second_monitor();
  ASSERT_TRUE(guide(items(1))->is_null());
  // This runs a single pass by hand without starting the task, so each step below decides exactly
  // when the check happens.
  run(guidance::check_shown_guidance(app));
  EXPECT_TRUE(shown()) << "still allowed";

  // The clock now equals the expiry time. A frame must expire strictly later than now to be valid,
  // so this boundary already counts as expired.
  advance(std::chrono::milliseconds(4000));
  run(guidance::check_shown_guidance(app));
  EXPECT_FALSE(shown()) << "expired";
  EXPECT_FALSE(overlay()->visible);

  ASSERT_TRUE(guide(items(1))->is_null());
  host->monitors[1].scale_factor = 2;  // the monitor's id changes with its scale
  run(guidance::check_shown_guidance(app));
  EXPECT_FALSE(shown());

  // Putting the scale back makes the monitor's id match the binding again. Otherwise the next
  // command would fail before the capability case is reached.
  host->monitors[1].scale_factor = 1;
  ASSERT_TRUE(guide(items(1))->is_null());
  capabilities.clear();
  run(guidance::check_shown_guidance(app));
  EXPECT_FALSE(shown()) << "the guidance capability was withdrawn";
}

// With no frame shown the loop sleeps: a frame stored behind its back is not looked at
// until something wakes it; once woken it keeps its period while a frame is shown.
TEST_F(GuidanceTest, TheLoopSleepsWithoutAFrameAndWatchesOnceOneIsShown) {
  bind_second_monitor();
  guidance::start_guidance_overlay_task(app);
  runtime->run_until_idle();  // the first pass finds nothing to watch

  *guidance::guidance_state(app).frame.lock() = guide_frame(1);
  advance(std::chrono::milliseconds(4000));  // expired
  // The test clock drives expiry, while this sleep lets real time pass. Two periods are long
  // enough for a timed pass to be due if the loop were not asleep.
  std::this_thread::sleep_for(guidance::guidance_overlay_period * 2);
  runtime->run_until_idle();
  EXPECT_TRUE(shown()) << "asleep: no pass ran";
  // Code that stores a frame must wake the loop, or an expired drawing would stay up. The guide
  // command does so itself, as the second half shows.
  guidance::guidance_state(app).overlay_loop.wake();
  runtime->run_until_idle();
  EXPECT_FALSE(shown()) << "woken: the expired frame is cleared";

  ASSERT_TRUE(guide(items(1))->is_null());  // showing a frame wakes the loop
  runtime->run_until_idle();
  EXPECT_TRUE(shown());
  advance(std::chrono::milliseconds(4000));
  // No wake is given here, so the clearing has to come from the timer the loop keeps while a frame
  // is shown.
  std::this_thread::sleep_for(guidance::guidance_overlay_period * 2);
  runtime->run_until_idle();
  EXPECT_FALSE(shown()) << "watching: the next timed pass clears it";
}

TEST_F(GuidanceTest, TheSnapshotAnswersTheAllowedFrameOnly) {
  EXPECT_TRUE(call(guidance::guidance_snapshot, "guidance_snapshot")->is_null());
  bind_second_monitor();
  ASSERT_TRUE(guide(items(1))->is_null());
  auto snapshot = call(guidance::guidance_snapshot, "guidance_snapshot");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, guidance::guide_frame_json(*shown()));

  advance(std::chrono::milliseconds(4000));
  EXPECT_TRUE(call(guidance::guidance_snapshot, "guidance_snapshot")->is_null()) << "expired before the loop ran";
  // The snapshot clears the expired frame itself instead of just hiding it from its answer, so the
  // page cannot get stale guidance between two passes.
  EXPECT_FALSE(shown());
  // Hiding the window is queued for the main thread, so the queue must be run before visibility is
  // checked.
  main_thread.drain();
  EXPECT_FALSE(overlay()->visible);

  try {
    auto held = guidance::guidance_state(app).frame.lock();
    // Throwing while the guard is held poisons the lock. Later commands must then answer with an
    // error instead of using the state, which is why this step comes last.
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call(guidance::guidance_snapshot, "guidance_snapshot").error(), "Guide indisponible.");
}

TEST_F(GuidanceTest, ClearingWithNothingShownOnlyTellsNobody) {
  guidance::clear_guidance(app);
  // Clearing must not build the overlay window just to hide it.
  EXPECT_EQ(overlay(), nullptr);
  EXPECT_FALSE(shown());
  *guidance::guidance_state(app).last_shown.lock() = guidance::GuideFrameKey{"sess-1", "grant-7", 3};
  guidance::clear_guidance(app);
  // The key of the last shown frame outlives the clearing, so sequence 3 is still known after the
  // drawing is gone.
  EXPECT_EQ(guidance::guidance_state(app).last_shown.lock()->value().sequence, 3u) << "the last key stays";
}

}  // namespace
}  // namespace velmo::control_test
