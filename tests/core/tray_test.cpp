// The status-bar icon: its menu, its construction and the handlers of the menu and icon.
#include <gtest/gtest.h>

#include "core/app_config.h"
#include "core/main_window.h"
#include "core/tray.h"
#include "engine/capture_policy.h"
#include "engine/remote_runtime_state.h"
#include "health/status_bar_handlers.h"
#include "core/shell_fixture.h"

namespace velmo::core {
namespace {

// Starts each test with the main window created but hidden and the icon already built, so choices
// and clicks reach the real handlers.
class TrayTest : public shell_test::ShellFixture {
 protected:
  // Done here and not in a constructor because the ASSERT macros return from the function, which a
  // constructor does not allow. A fatal failure here also keeps the test body from running.
  void SetUp() override {
    open_configured_windows();
    ASSERT_TRUE(build_status_bar_icon(app));
  }
  // Returns the sections in the order they were sent, skipping other events, and checks on the way
  // that each navigation was addressed to the main window alone.
  std::vector<Json> navigations() const {
    std::vector<Json> sections;
    for (const auto& event : host->emitted()) {
      if (event.event != "dudadu:navigate") continue;
      EXPECT_EQ(event.labels, std::vector<std::string>{"main"});
      sections.push_back(event.payload);
    }
    return sections;
  }
};

TEST_F(TrayTest, MenuHasNineRowsInOrder) {
  const auto menu = status_bar_menu();
  ASSERT_EQ(menu.size(), 9u);
  // Each tuple holds separator, id, text and enabled. A separator has empty texts and is not
  // enabled; the title row is an ordinary row that cannot be chosen by the user.
  const std::vector<std::tuple<bool, std::string, std::string, bool>> expected{
      {false, "title", "Mon Velmo", false},       {true, "", "", false},
      {false, "open", "Ouvrir Mon Velmo", true},  {false, "notifications", "Notifications", true},
      {false, "assistance", "Assistance", true},  {false, "updates", "Vérifier les mises à jour", true},
      {false, "preferences", "Paramètres", true}, {true, "", "", false},
      {false, "quit", "Quitter Mon Velmo", true},
  };
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(std::tie(menu[i].separator, menu[i].id, menu[i].text, menu[i].enabled), expected[i]) << i;
  }
}

TEST_F(TrayTest, IconIsBuiltOnceWithItsIdTooltipAndNoMenuOnLeftClick) {
  const auto built = tray->built();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->id, "velmo-dudadu");
  EXPECT_EQ(built->tooltip, "Mon Velmo");
  EXPECT_FALSE(built->menu_on_left_click);
  EXPECT_EQ(built->menu.size(), 9u);
  // SetUp has built the icon already, so this second call must return false.
  EXPECT_FALSE(build_status_bar_icon(app)) << "the icon is never rebuilt";
}

// Needs its own class because the configuration has to be placed before the icon is built, and
// TrayTest builds it in SetUp.
class TrayImageTest : public shell_test::ShellFixture {};

TEST_F(TrayImageTest, TheIconShowsTheConfiguredDefaultIcon) {
  // Two by two pixels at four bytes each make 16 bytes.
  static const std::string rgba(2 * 2 * 4, '\x7f');
  auto config = std::make_shared<AppConfig>();
  config->default_icon = WindowIcon{2, 2, rgba};
  app.provide<const AppConfig>(config);
  open_configured_windows();
  ASSERT_TRUE(build_status_bar_icon(app));
  const auto built = tray->built();
  ASSERT_TRUE(built && built->image);
  EXPECT_EQ(built->image->width, 2u);
  EXPECT_EQ(built->image->height, 2u);
  EXPECT_EQ(built->image->rgba, rgba);
}

// Five entries lead to four sections, since "updates" and "preferences" both open Paramètres.
TEST_F(TrayTest, SectionEntriesOpenTheMainWindowThere) {
  const std::pair<std::string, std::string> cases[] = {
      {"open", "Accueil"},           {"notifications", "Notifications"}, {"assistance", "Assistance"},
      {"preferences", "Paramètres"}, {"updates", "Paramètres"},
  };
  std::vector<Json> expected;
  for (const auto& [item, section] : cases) {
    // Hidden again before each choice, so a visible window afterwards is the work of this entry
    // and not of the one before.
    ASSERT_TRUE(host->hide("main"));
    ASSERT_TRUE(tray->choose(item));
    EXPECT_TRUE(main_window().visible) << item;
    expected.emplace_back(section);
  }
  EXPECT_EQ(navigations(), expected);
}

// The true results say nothing about an effect; the checks at the end do. Each event differs from
// the one that opens the window, a left click on release, in its kind, button or button state.
TEST_F(TrayTest, UnknownEntriesAndOtherIconEventsDoNothing) {
  ASSERT_TRUE(tray->choose("title"));
  ASSERT_TRUE(tray->choose("other"));
  using Event = platform::TrayIconEvent;
  for (const Event event :
       {Event{Event::Kind::Click, platform::TrayMouseButton::Left, platform::TrayButtonState::Down},
        Event{Event::Kind::Click, platform::TrayMouseButton::Right, platform::TrayButtonState::Up},
        Event{Event::Kind::DoubleClick, platform::TrayMouseButton::Left, platform::TrayButtonState::Up},
        Event{Event::Kind::Enter, platform::TrayMouseButton::Left, platform::TrayButtonState::Up}}) {
    ASSERT_TRUE(tray->act(event));
  }
  EXPECT_TRUE(navigations().empty());
  EXPECT_FALSE(main_window().visible);
  // No quit code is set until something asks the program to quit.
  EXPECT_FALSE(host->quit_code());
}

TEST_F(TrayTest, LeftReleaseOnTheIconOpensTheHomeSection) {
  ASSERT_TRUE(tray->act(
      {platform::TrayIconEvent::Kind::Click, platform::TrayMouseButton::Left, platform::TrayButtonState::Up}));
  EXPECT_TRUE(main_window().visible);
  EXPECT_EQ(navigations(), std::vector<Json>{Json("Accueil")});
}

// A session still waiting for consent is enough: its id must be recorded as stopped, and the quit
// code must be 0.
TEST_F(TrayTest, QuitStopsTheAssistanceLocallyThenEndsWithCodeZero) {
  engine::AgentRemoteSession session;
  session.id = "sess-q";
  session.status = "WAITING_CONSENT";
  engine::remote_runtime_state(app).lock()->session = session;
  ASSERT_TRUE(tray->choose("quit"));
  EXPECT_EQ(*engine::capture_policy_state(app).stopped_session_id.lock(), "sess-q");
  EXPECT_EQ(host->quit_code(), 0);
}

// Losing the status bar clears the availability flag, writes one journal record and shows the main
// window, which was hidden until then.
TEST_F(TrayTest, AStatusBarFoundMissingLaterTakesTheIconAway) {
  mark_tray_available(app);
  ASSERT_TRUE(tray->lose_status_bar());
  EXPECT_FALSE(tray_available(app));
  const auto records = journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event, "TRAY");
  EXPECT_EQ(records[0].outcome, "FAILED");
  EXPECT_TRUE(main_window().visible) << "without the icon a hidden window has no other way back";
  // The tooltip call fails because there is no longer an icon with this id.
  EXPECT_FALSE(tray->set_tooltip("velmo-dudadu", "Mon Velmo"));
  // A true result means the window closes; while the icon is available the handler refuses the
  // close and hides the window instead.
  EXPECT_TRUE(host->request_close("main")) << "without the icon the window really closes";
}

TEST_F(TrayTest, AHostThatComesBackBringsTheIconBack) {
  mark_tray_available(app);
  ASSERT_TRUE(tray->lose_status_bar());
  ASSERT_TRUE(tray->regain_status_bar());
  EXPECT_TRUE(tray_available(app));
  const auto records = journal();
  // The loss wrote the first record and the return the second, so READY is at index 1.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].event, "TRAY");
  EXPECT_EQ(records[1].outcome, "READY");
  EXPECT_TRUE(tray->set_tooltip("velmo-dudadu", "Mon Velmo"));
  EXPECT_FALSE(host->request_close("main")) << "with the icon back the window hides again";
}

// A background start leaves the window hidden on purpose, so losing the icon must override that
// choice.
TEST_F(TrayTest, AHiddenStartShowsTheWindowOnceTheIconTurnsOutMissing) {
  launched_with({"/opt/velmo/Velmo-Dudadu", "--background"});
  mark_tray_available(app);
  ASSERT_FALSE(main_window().visible);
  ASSERT_TRUE(tray->lose_status_bar());
  EXPECT_TRUE(main_window().visible);
}

// After a normal start the user closed the window to the background: the icon was the one
// way back to it, so its loss shows the window.
TEST_F(TrayTest, ALostIconShowsAWindowClosedToTheBackground) {
  mark_tray_available(app);
  // Shown first, so that the close below really takes the window from visible to hidden.
  ASSERT_TRUE(host->show("main"));
  ASSERT_FALSE(host->request_close("main")) << "with the icon the close hides";
  ASSERT_FALSE(main_window().visible);
  ASSERT_TRUE(tray->lose_status_bar());
  EXPECT_TRUE(main_window().visible);
}

// Names are compared exactly, so the lower-case "accueil" is refused. "Sauvegardes" is accepted
// although no menu entry leads to it.
TEST_F(TrayTest, SectionsOutsideTheListAreRefused) {
  EXPECT_EQ(health::open_section(app, "Ailleurs").error(), "Rubrique incorrecte.");
  EXPECT_EQ(health::open_section(app, "accueil").error(), "Rubrique incorrecte.");
  EXPECT_TRUE(health::open_section(app, "Sauvegardes"));
  // With the window gone a valid section still fails, now with the text about the window and not
  // the one about the section.
  ASSERT_TRUE(host->destroy("main"));
  EXPECT_EQ(health::open_section(app, "Accueil").error(), "Fenêtre indisponible.");
}

}  // namespace
}  // namespace velmo::core
