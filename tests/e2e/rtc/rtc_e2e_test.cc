// Remote assistance in the real program under Xvfb, against the local provider's relay:
// the customer's program shares its screen through the picker with a technician console
// in Chromium, which sees a patch painted on the shared screen, draws a frame that the
// program's overlay shows and moves the X pointer once control is granted; both ends in
// the program; the picker's choices; and the program without its real-time media
// stand-in, whose page refuses before any consent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "e2e/rtc/rtc_support.h"

namespace velmo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* ask_screen = ".assist-card[data-kind=ask-screen]";
constexpr const char* show_label = "Oui, montrer mon écran";
const std::string no_screen_chosen = "Aucun écran n’a été choisi.";
const std::string start_failed = "Le partage n’a pas pu démarrer.";

// A compositing manager of the session's own: the guidance overlay is transparent and the
// program shows it only on a composited desktop.
std::unique_ptr<Child> start_compositor(DesktopSession& session) {
  auto compositor = session.launch_executable("/usr/bin/xcompmgr", {}, "xcompmgr.log");
  // It claims the display's compositing selection a moment after it starts.
  const std::string display = display_of(session);
  eventually([&] { return compositing(display); }, kStateLimit);
  return compositor;
}

// The customer: the program signed in, this computer added, an assistance offered and its
// consent card shown.
class RtcCustomer : public ::testing::Test {
 protected:
  void start_customer(const std::vector<std::string>& extra = {}) {
    auto keyring = session_.start_keyring();
    ASSERT_TRUE(keyring) << keyring.error();
    auto served = serve_assistance();
    ASSERT_TRUE(served) << served.error();
    provider_ = std::move(*served);
    customer_ = std::make_unique<ProgramUnderTest>(session_, "customer.log");
    auto started = customer_->start(extra);
    ASSERT_TRUE(started) << started.error();
    auto signed_in = customer_->sign_in();
    ASSERT_TRUE(signed_in) << signed_in.error() << "\n" << testing::PrintToString(provider_->account->problems());
    auto added = customer_->add_this_computer(*provider_->agents);
    ASSERT_TRUE(added) << added.error();
    provider_->remote->offer(assistance_id);
    auto asked = customer_->driver().wait_for(ask_screen, kStateLimit);
    ASSERT_TRUE(asked) << asked.error() << "\n" << customer_->said();
  }
  void TearDown() override {
    if (customer_) {
      EXPECT_TRUE(customer_->quit()) << "the program ended";
    }
    if (provider_) {
      EXPECT_TRUE(provider_->remote->problems().empty()) << testing::PrintToString(provider_->remote->problems());
    }
  }
  test::RemoteRoutes& remote() { return *provider_->remote; }
  std::string status() { return provider_->agents->session().value_or(Json::object()).value("status", ""); }
  // The customer's "Oui, montrer mon écran", answered in the picker with `keys`.
  std::expected<std::string, std::string> show_screen(const std::vector<std::string>& keys, const fs::path* shot) {
    return customer_->answer_picker([&] { return customer_->click_button(ask_screen, show_label); }, keys, shot);
  }

  DesktopSession session_{false};
  std::optional<AssistanceProvider> provider_;
  std::unique_ptr<ProgramUnderTest> customer_;
};

// ---- The fixtures themselves -----------------------------------------------------------

// The patch window shows its colour and a time code that reads back as the wall clock's
// milliseconds, and a frozen clock keeps the screen still.
TEST(RtcFixtures, ThePatchShowsItsColourAndTheClockInItsTimeCode) {
  DesktopSession session(false);
  const PatchLayout layout = bottom_right_patch();
  ScreenPatch patch(display_of(session), patch_title, layout);
  ASSERT_TRUE(patch.shown());
  const Json reader = reader_layout(layout, true);
  // The time code as the reader takes it from a picture of the whole screen.
  const auto code_of = [&](const Picture& picture) -> std::optional<std::uint32_t> {
    const auto bright = [&](int index) {
      const int x = reader["codeX"].get<int>() + index * TimeCode::cell + TimeCode::cell / 2;
      const int y = reader["codeY"].get<int>() + TimeCode::cell / 2;
      const auto offset = static_cast<std::size_t>((y * picture.width + x) * 3);
      const auto channel = [&](std::size_t at) { return static_cast<unsigned char>(picture.rgb[offset + at]); };
      return std::min({channel(0), channel(1), channel(2)}) > 160;
    };
    if (!bright(0) || bright(TimeCode::bits + 1)) return std::nullopt;
    std::uint32_t code = 0;
    for (int index = 1; index <= TimeCode::bits; ++index) code = (code << 1) | (bright(index) ? 1u : 0u);
    return code;
  };
  std::optional<std::uint32_t> code;
  Picture picture;
  ASSERT_TRUE(eventually(
      [&] {
        picture = session.screen().screen_picture();
        code = picture.width == 1400 ? code_of(picture) : std::nullopt;
        return code.has_value();
      },
      kStateLimit));
  picture.save_png(rtc_shots / "rtc-patch.png");
  const auto age = static_cast<std::int32_t>(time_code_now() - *code);
  EXPECT_GE(age, 0) << *code << " read at " << time_code_now();
  EXPECT_LT(age, 2000) << "the code is the clock of a moment ago";
  EXPECT_GT(picture.pixels_near(0xff, 0x00, 0xff, 8), static_cast<std::size_t>(layout.width * layout.height / 2));

  patch.freeze(true);
  std::optional<std::uint32_t> frozen;
  ASSERT_TRUE(eventually(
      [&] {
        const auto first = code_of(session.screen().screen_picture());
        frozen = code_of(session.screen().screen_picture());
        return first && first == frozen;
      },
      kStateLimit));
  // The span over which the screen must not change.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(code_of(session.screen().screen_picture()), frozen) << "a frozen clock keeps the screen still";
  patch.close();
  EXPECT_FALSE(window_titles(display_of(session)).contains(patch_title));
}

// The console in Chromium on the provider's relay, before any customer shares: it reads the
// technician's context, takes a lease as the technician (no device named) and polls.
TEST(RtcFixtures, TheChromiumConsoleJoinsTheRelayAsTheTechnician) {
  DesktopSession session(false);
  const auto provider = test::Provider::start();
  ASSERT_NE(provider, nullptr);
  const auto agents = test::AgentApi::install(*provider);
  const auto remote = test::RemoteRoutes::install(*provider, agents);
  remote->offer(assistance_id);
  agents->consent();
  agents->set_session_member("status", "ACTIVE");
  ChromiumTechnician technician(session, provider->origin(), reader_layout(bottom_right_patch(), true), {});
  EXPECT_TRUE(eventually(
      [&] {
        const auto leases = remote->leases();
        return !leases.empty() && leases.front().role == "TECHNICIAN" && remote->polls("TECHNICIAN") > 0;
      },
      60s))
      << technician.output();
  EXPECT_TRUE(remote->problems().empty()) << testing::PrintToString(remote->problems());
}

// ---- The picker in the page's assistance --------------------------------------------------

// The user closes the picker with "Annuler": the page says no screen was chosen, and no
// consent went to the server (the user chooses the display before consenting).
TEST_F(RtcCustomer, ThePickerCancelledSaysNoScreenWasChosenAndNoConsentIsSent) {
  ASSERT_NO_FATAL_FAILURE(start_customer());
  const fs::path shot = rtc_shots / "rtc-picker.png";
  auto picked = show_screen({"Escape"}, &shot);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_TRUE(customer_->wait_for_text(".assist-note, [role=status]", no_screen_chosen, kStateLimit));
  EXPECT_TRUE(remote().consents().empty()) << testing::PrintToString(remote().consents());
  EXPECT_EQ(status(), "WAITING_CONSENT");
}

// ---- The picker as the page's display capture sees it ----------------------------------

// What a capture answered in the page: its settings and label, and whether it ended.
Json capture_state(WebDriver& driver) {
  return driver
      .execute(
          "const c = window.__rtcCapture; if (!c) return null;"
          "const t = c.stream ? c.stream.getVideoTracks()[0] : null;"
          "return {error: c.error || null, label: t ? t.label : null, settings: t ? t.getSettings() : null,"
          "        ended: c.ended === true, readyState: t ? t.readyState : null};")
      .value_or(Json(nullptr));
}

// A capture asked by the page itself (a user's click on a button the test adds starts it,
// as the engine asks of a display capture); the answer lands in window.__rtcCapture.
std::expected<void, std::string> ask_capture(WebDriver& driver) {
  auto added = driver.execute(
      "window.__rtcCapture = null;"
      "let b = document.getElementById('rtc-capture');"
      "if (!b) { b = document.createElement('button'); b.id = 'rtc-capture'; b.textContent = 'capture';"
      "  b.style = 'position:fixed;left:0;top:0;z-index:99999;width:80px;height:40px';"
      "  b.onclick = () => navigator.mediaDevices.getDisplayMedia({video: {frameRate: 15}})"
      "    .then((stream) => { const c = {stream}; window.__rtcCapture = c;"
      "      stream.getVideoTracks()[0].addEventListener('ended', () => { c.ended = true; }); },"
      "          (error) => { window.__rtcCapture = {error: error.name + ': ' + error.message}; });"
      "  document.body.appendChild(b); }"
      "return true;");
  if (!added) return std::unexpected(added.error());
  auto button = driver.find("#rtc-capture");
  if (!button) return std::unexpected(button.error());
  return driver.click(*button);
}

void stop_capture(WebDriver& driver) {
  (void)driver.execute(
      "const c = window.__rtcCapture; if (c && c.stream) c.stream.getTracks().forEach((t) => t.stop()); return true;");
}

// The whole screen, a single window found by moving along the picker's entries, and that
// window closed while it is shared: the track ends by itself and the capture stops.
TEST(RtcPicker, AMonitorAndAWindowAreCapturedAsChosenAndAClosedWindowEndsItsTrack) {
  DesktopSession session(false);
  ProgramUnderTest program(session, "picker.log");
  auto started = program.start();
  ASSERT_TRUE(started) << started.error();
  auto patch = std::make_unique<ScreenPatch>(display_of(session), patch_title, bottom_right_patch());
  ASSERT_TRUE(patch->shown());
  const auto threads_before = program.threads();

  // The first entry is the whole screen.
  auto monitor = program.answer_picker([&] { return ask_capture(program.driver()); }, {"Return"});
  ASSERT_TRUE(monitor) << monitor.error() << "\nthe capture: " << capture_state(program.driver())
                       << "\nRTCPeerConnection: "
                       << program.driver()
                              .execute(
                                  "return [String(window.RTCPeerConnection).slice(0, 60), "
                                  "Object.getOwnPropertyNames(navigator.mediaDevices), !!(window.webkit && "
                                  "window.webkit.messageHandlers && window.webkit.messageHandlers.velmoRtc)]")
                              .value_or(Json());
  auto answered = program.driver().wait_until("return window.__rtcCapture", kStateLimit);
  ASSERT_TRUE(answered) << answered.error();
  Json state = capture_state(program.driver());
  EXPECT_EQ(state["error"], nullptr) << state;
  EXPECT_EQ(state["settings"].value("displaySurface", ""), "monitor") << state;
  EXPECT_EQ(state["settings"].value("width", 0), 1400) << state;
  EXPECT_EQ(state["settings"].value("height", 0), 900) << state;
  stop_capture(program.driver());

  // Along the entries until the patch's window: a window capture named after it.
  bool found = false;
  for (int moves = 1; moves <= 8 && !found; ++moves) {
    std::vector<std::string> keys(static_cast<std::size_t>(moves), "Down");
    keys.push_back("Return");
    auto picked = program.answer_picker([&] { return ask_capture(program.driver()); }, keys);
    ASSERT_TRUE(picked) << picked.error();
    ASSERT_TRUE(program.driver().wait_until("return window.__rtcCapture", kStateLimit));
    state = capture_state(program.driver());
    found = state["label"] == patch_title;
    if (!found) stop_capture(program.driver());
  }
  ASSERT_TRUE(found) << "no picker entry captured the window \"" << patch_title << "\": " << state;
  EXPECT_EQ(state["settings"].value("displaySurface", ""), "window") << state;
  EXPECT_EQ(state["settings"].value("width", 0), bottom_right_patch().width) << state;

  patch->close();
  auto ended = program.driver().wait_until("return window.__rtcCapture && window.__rtcCapture.ended", kStateLimit);
  EXPECT_TRUE(ended) << "the closed window's track did not end: " << capture_state(program.driver());
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = program.threads();
        return std::none_of(now.begin(), now.end(), streaming_thread) &&
               media_threads(now) <= media_threads(threads_before) + 2;
      },
      kStateLimit))
      << "threads before: " << testing::PrintToString(threads_before)
      << "\nnow: " << testing::PrintToString(program.threads());

  // "Annuler": the browser's own refusal.
  auto cancelled = program.answer_picker([&] { return ask_capture(program.driver()); }, {"Escape"});
  ASSERT_TRUE(cancelled) << cancelled.error();
  ASSERT_TRUE(program.driver().wait_until("return window.__rtcCapture", kStateLimit));
  EXPECT_EQ(capture_state(program.driver())["error"].get<std::string>().rfind("NotAllowedError", 0), 0u)
      << capture_state(program.driver());
  EXPECT_TRUE(program.quit());
}

// ---- Without the stand-in ---------------------------------------------------------------

// Started with the switch that leaves the stand-in out, the program's page has no peer
// connections: it says the share cannot start as soon as the user answers, before any
// consent goes to the server and without opening a picker.
TEST_F(RtcCustomer, WithoutTheStandInThePageRefusesBeforeAnyConsent) {
  ASSERT_NO_FATAL_FAILURE(start_customer({"--no-rtc-stand-in"}));
  EXPECT_EQ(customer_->driver().execute("return typeof RTCPeerConnection").value_or(Json()), "undefined");
  const auto before = window_titles(display_of(session_));
  ASSERT_TRUE(customer_->click_button(ask_screen, show_label));
  const auto said = customer_->wait_for_text(".assist-note, [role=status]", start_failed, kStateLimit);
  // The page must find the interfaces missing before it asks for a display, not after.
  EXPECT_TRUE(said) << said.error();
  EXPECT_TRUE(remote().consents().empty()) << testing::PrintToString(remote().consents());
  EXPECT_EQ(status(), "WAITING_CONSENT");
  for (const auto& title : window_titles(display_of(session_))) {
    EXPECT_TRUE(before.contains(title)) << "a window opened: " << title;
  }
  (void)customer_->driver().screenshot(rtc_shots / "rtc-no-stand-in.png");
}

// ---- The customer in the program, the technician in Chromium ----------------------------

// The whole assistance: the screen shared through the picker plays in the console with the
// patch in its frames; the console's frame reaches the overlay; control asked, granted and
// used moves the X pointer; the technician's end stops the capture with nothing left
// running in the program.
TEST_F(RtcCustomer, TheConsoleInChromiumSeesTheScreenGuidesAndTakesControl) {
  const auto compositor = start_compositor(session_);
  ASSERT_NO_FATAL_FAILURE(start_customer());
  ScreenPatch patch(display_of(session_), patch_title, bottom_right_patch());
  ASSERT_TRUE(patch.shown());
  const auto threads_before = customer_->threads();
  ChromiumTechnician technician(session_, provider_->served.origin, reader_layout(patch.layout(), true), {});

  auto shared = show_screen({"Return"}, nullptr);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_TRUE(eventually([&] { return status() == "ACTIVE"; }, kStateLimit)) << customer_->said();
  auto video = technician.wait_step("video", 150s);
  ASSERT_TRUE(video) << video.error() << "\n" << customer_->said() << "\n" << relay_summary(remote());
  EXPECT_EQ((*video)["width"], 1400);
  EXPECT_EQ((*video)["height"], 900);
  auto seen = technician.wait_step("patch", kStateLimit);
  ASSERT_TRUE(seen) << seen.error();
  std::cout << "[rtc] a frame read " << (*seen)["delay"] << " ms after it was painted\n";
  auto sharing = customer_->driver().wait_for(".assist-bar[data-kind=sharing]", kStateLimit);
  EXPECT_TRUE(sharing) << customer_->said();
  (void)customer_->driver().screenshot(rtc_shots / "rtc-customer-sharing.png");

  // The console's frame, drawn by the overlay in the guide's blue.
  ASSERT_TRUE(technician.wait_step("drawn", kStateLimit));
  Picture shown;
  const bool drawn = eventually(
      [&] {
        if (!session_.screen().window_shown("Velmo · Guide")) return false;
        shown = session_.screen().screen_picture();
        return shown.pixels_near(0x26, 0x80, 0xff, 24) > 1000;
      },
      kStateLimit);
  shown.save_png(rtc_shots / "rtc-overlay.png");
  EXPECT_TRUE(drawn) << "the overlay did not draw the console's frame";
  technician.request("guided");

  // Control: asked by the console, granted by the customer, one move reaches the X server.
  ASSERT_TRUE(technician.wait_step("asked-control", kStateLimit));
  auto granted = customer_->click_button(".assist-card[data-kind=ask-control]", "Oui, je lui laisse la main");
  ASSERT_TRUE(granted) << granted.error();
  auto moved = technician.wait_step("moved", 60s);
  ASSERT_TRUE(moved) << moved.error() << "\n" << customer_->said();
  const int want_x = static_cast<int>(0.25 * 1400), want_y = static_cast<int>(0.75 * 900);
  std::optional<std::pair<int, int>> pointer;
  EXPECT_TRUE(eventually(
      [&] {
        pointer = patch.pointer();
        return pointer && std::abs(pointer->first - want_x) <= 24 && std::abs(pointer->second - want_y) <= 24;
      },
      kStateLimit))
      << "the pointer is at "
      << (pointer ? std::to_string(pointer->first) + "," + std::to_string(pointer->second) : "?") << ", not near "
      << want_x << "," << want_y;

  // The technician ends: the customer's share stops and nothing of it stays in the program.
  technician.request("end");
  ASSERT_TRUE(technician.wait_step("ended", kStateLimit));
  EXPECT_TRUE(eventually([&] { return status() == "ENDED"; }, kStateLimit));
  EXPECT_TRUE(customer_->wait_for_text(".assist-card, .assist-bar", "L’assistance est terminée", kStateLimit));
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = customer_->threads();
        return std::none_of(now.begin(), now.end(), streaming_thread) &&
               media_threads(now) <= media_threads(threads_before) + 2;
      },
      kStateLimit))
      << "threads before: " << testing::PrintToString(threads_before)
      << "\nnow: " << testing::PrintToString(customer_->threads());
  EXPECT_EQ(technician.wait_for_exit(kStateLimit), std::optional<int>(0)) << technician.output();
}

// The customer shows a single window (the only entry after the screen: the program's own
// windows are not offered), the console sees that window alone, and closing it mid-share
// ends the track: the page says the screen is no longer shown and the console stops.
TEST_F(RtcCustomer, TheSharedWindowClosedMidShareEndsTheShareAndThePageSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_customer());
  auto patch = std::make_unique<ScreenPatch>(display_of(session_), patch_title, bottom_right_patch());
  ASSERT_TRUE(patch->shown());
  ChromiumTechnician technician(session_, provider_->served.origin, reader_layout(patch->layout(), false),
                                {.guide = false, .control = false});
  auto shared = show_screen({"Down", "Return"}, nullptr);
  ASSERT_TRUE(shared) << shared.error();
  auto video = technician.wait_step("video", 150s);
  ASSERT_TRUE(video) << video.error() << "\n" << customer_->said();
  EXPECT_EQ((*video)["width"], bottom_right_patch().width);
  EXPECT_EQ((*video)["height"], bottom_right_patch().height);
  auto seen = technician.wait_step("patch", kStateLimit);
  EXPECT_TRUE(seen) << seen.error();
  auto one_window =
      customer_->wait_for_text(".assist-bar[data-kind=sharing-window]", "voit une seule fenêtre", kStateLimit);
  EXPECT_TRUE(one_window) << one_window.error();
  (void)customer_->driver().screenshot(rtc_shots / "rtc-customer-sharing-window.png");

  patch->close();
  auto said = customer_->wait_for_text(".assist-bar, .assist-card", "Votre écran n’est pas montré pour l’instant.",
                                       kStateLimit);
  EXPECT_TRUE(said) << said.error();
  EXPECT_TRUE(eventually([&] { return remote().count("END", "AGENT") >= 1; }, kStateLimit))
      << "no END from the customer";
  EXPECT_TRUE(technician.wait_step("ended", kStateLimit));
  EXPECT_EQ(technician.wait_for_exit(kStateLimit), std::optional<int>(0)) << technician.output();
}

// ---- Through a TURN server ------------------------------------------------------------------

// A loopback TURN server (coturn) named by the lease, and a relay that passes only relayed
// candidates: the link can only go through the server, and it carries the video (the patch
// is seen) and the data channel (the console's frame reaches the overlay).
TEST_F(RtcCustomer, ARelayOnlyLinkThroughALoopbackTurnServerCarriesTheVideoAndTheChannel) {
  const auto compositor = start_compositor(session_);
  ASSERT_NO_FATAL_FAILURE(start_customer());
  const int port = test::unused_loopback_port();
  const fs::path turn_folder = session_.root() / "turn";
  fs::create_directories(turn_folder);
  const auto turn = session_.launch_executable(
      "/usr/bin/turnserver",
      {"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
       "--min-port=49160", "--max-port=49400", "--lt-cred-mech", "--user=velmo:secret-relais", "--realm=velmo.test",
       "--no-tls", "--no-dtls", "--allow-loopback-peers", "--no-cli", "--log-file=stdout", "--simple-log",
       "--db=" + (turn_folder / "turndb").string(), "--pidfile=" + (turn_folder / "turn.pid").string()},
      "turnserver.log");
  // Ready once it answers a STUN binding request. The client sends one request and waits for
  // its answer for ever: one sent before the server listens is never answered, so each probe
  // is given a few seconds and then stopped, and the next one asks again.
  ASSERT_TRUE(eventually(
      [&] {
        auto probe = session_.launch_executable("/usr/bin/turnutils_stunclient",
                                                {"-p", std::to_string(port), "127.0.0.1"}, "stun-probe.log");
        return probe->wait_for_exit(5s) == std::optional<int>(0);
      },
      kStateLimit))
      << read_text(session_.root() / "turnserver.log");
  remote().set_ice_servers(Json::array({{{"urls", "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"},
                                         {"username", "velmo"},
                                         {"credential", "secret-relais"}}}));
  remote().set_candidate_filter(test::RemoteRoutes::CandidateFilter::Relay);
  ScreenPatch patch(display_of(session_), patch_title, bottom_right_patch());
  ChromiumTechnician technician(session_, provider_->served.origin, reader_layout(patch.layout(), true),
                                {.control = false});

  auto shared = show_screen({"Return"}, nullptr);
  ASSERT_TRUE(shared) << shared.error();
  auto seen = technician.wait_step("patch", 120s);
  ASSERT_TRUE(seen) << seen.error() << "\n" << customer_->said();
  ASSERT_TRUE(technician.wait_step("drawn", kStateLimit));
  EXPECT_TRUE(eventually(
      [&] {
        return session_.screen().window_shown("Velmo · Guide") &&
               session_.screen().screen_picture().pixels_near(0x26, 0x80, 0xff, 24) > 1000;
      },
      kStateLimit))
      << "the console's frame did not cross the relayed channel";
  // Only relayed candidates crossed the relay, so the video came through the server.
  std::size_t relay_candidates = 0;
  for (const auto& signal : remote().signals()) {
    if (signal.kind == "ICE" && !signal.dropped && !signal.candidate.empty()) ++relay_candidates;
  }
  EXPECT_GT(relay_candidates, 0u) << "no relayed candidate crossed the relay\n"
                                  << read_text(session_.root() / "turnserver.log");
  technician.request("end");
  EXPECT_TRUE(technician.wait_step("ended", kStateLimit));
  EXPECT_EQ(technician.wait_for_exit(kStateLimit), std::optional<int>(0)) << technician.output();
}

// ---- Both ends in the program ---------------------------------------------------------------

// Two programs with two data folders, each on a display of its own: the technician's
// program opens its console, shows the customer's screen with the patch in it, and its
// drawing reaches the customer's overlay; the customer's end stops both sides.
TEST_F(RtcCustomer, TheTechniciansProgramShowsTheScreenAndItsDrawingReachesTheCustomer) {
  const auto compositor = start_compositor(session_);
  ASSERT_NO_FATAL_FAILURE(start_customer());
  ScreenPatch patch(display_of(session_), patch_title, bottom_right_patch());
  ASSERT_TRUE(patch.shown());

  DesktopSession desk(false);
  ASSERT_TRUE(desk.start_keyring());
  ProgramUnderTest technician(desk, "technician-program.log");
  ASSERT_TRUE(technician.start());
  auto signed_in = technician.sign_in();
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string reader = read_text(fs::path(VELMO_RTC_DIR) / "frame_reader.js");
  ASSERT_TRUE(technician.driver().execute(reader + "; return true;"));
  auto team = technician.driver().wait_until(
      "const item = [...document.querySelectorAll('.dudadu-nav-item')]"
      "  .find((e) => e.textContent.includes('Équipe Velmo')); if (item) item.click(); return !!item;",
      kStateLimit);
  ASSERT_TRUE(team) << team.error() << "\n" << technician.said();
  auto tab = technician.driver().wait_until(
      "const tab = [...document.querySelectorAll('[role=tab]')].find((e) => e.textContent.trim() === 'Aider un "
      "client');"
      "if (tab) tab.click(); return !!tab;",
      kStateLimit);
  ASSERT_TRUE(tab) << tab.error() << "\n" << technician.said();

  auto shared = show_screen({"Return"}, nullptr);
  ASSERT_TRUE(shared) << shared.error();
  const std::string layout = to_json_text(reader_layout(patch.layout(), true));
  auto frame = technician.driver().wait_until(
      "const v = document.querySelector('video.viewer-video');"
      "if (!v || v.readyState < 2 || v.videoWidth === 0) return null;"
      "const f = window.__rtcFrames.read(v, " +
          layout + "); return f && f.patch > 0.5 ? f : null;",
      120s);
  ASSERT_TRUE(frame) << frame.error() << "\n" << technician.said() << "\n" << customer_->said();
  std::cout << "[rtc] program to program: a frame read " << (*frame)["delay"] << " ms after it was painted\n";
  // The picture keeps moving: the patch paints a new time code on every frame, and the
  // console shows several of them within seconds, not its first frame for the whole share.
  ASSERT_TRUE(technician.driver().execute("window.__rtcFrames.start(document.querySelector('video.viewer-video'), " +
                                          layout + "); return true;"));
  auto moving = technician.driver().wait_until(
      "const f = window.__rtcFrames.figures(); return f.distinct >= 5 ? f : null;", kStateLimit);
  const auto watched = technician.driver().execute("return window.__rtcFrames.stop();");
  ASSERT_TRUE(moving) << "the console's video kept its first frames: "
                      << (watched ? watched->dump() : std::string("no figures")) << "\n"
                      << technician.said();
  std::cout << "[rtc] program to program: " << (*moving)["distinct"] << " distinct time codes, p50 " << (*moving)["p50"]
            << " ms\n";
  (void)technician.driver().screenshot(rtc_shots / "rtc-program-console.png");

  // "Annoter" with "Cadre": a drag over the picture, as a user's hand on the console's display.
  auto annotate = technician.driver().wait_until(
      "const r = [...document.querySelectorAll('[role=radio]')].find((e) => e.textContent.trim() === 'Annoter');"
      "if (r && !r.disabled) { r.click(); return true; } return false;",
      kStateLimit);
  ASSERT_TRUE(annotate) << technician.said();
  ASSERT_TRUE(technician.click_button("", "Cadre"));
  auto box = technician.driver().wait_until(
      "const s = document.querySelector('.assist-surface.mode-annotate'); if (!s) return null;"
      "const r = s.getBoundingClientRect(); return {x: r.left, y: r.top, width: r.width, height: r.height};",
      kStateLimit);
  ASSERT_TRUE(box) << technician.said();
  const int left = (*box)["x"].get<int>(), top = (*box)["y"].get<int>();
  const int width = (*box)["width"].get<int>(), height = (*box)["height"].get<int>();
  // A drag through XTest on the technician's display, as a user's hand draws it.
  const bool dragged = drag(display_of(desk), main_window_title, {left + width * 3 / 10, top + height * 3 / 10},
                            {left + width * 7 / 10, top + height * 7 / 10});
  ASSERT_TRUE(dragged);

  const bool drawn = eventually(
      [&] {
        if (!session_.screen().window_shown("Velmo · Guide")) return false;
        return session_.screen().screen_picture().pixels_near(0x26, 0x80, 0xff, 24) > 200;
      },
      kStateLimit);
  session_.screen().screen_picture().save_png(rtc_shots / "rtc-program-overlay.png");
  EXPECT_TRUE(drawn) << "the technician program's drawing did not reach the customer's overlay";

  // The customer ends: the console shows no screen any more.
  auto ended = customer_->click_button(".assist-bar", "Terminer l’assistance");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(technician.driver().wait_for(".viewer-idle", kStateLimit)) << technician.said();
  EXPECT_TRUE(eventually([&] { return status() == "ENDED"; }, kStateLimit));
  EXPECT_TRUE(technician.quit());
}

}  // namespace
}  // namespace velmo::e2e
