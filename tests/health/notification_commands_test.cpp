// The notice commands of the page, the status-bar tooltip and the window attention.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "health/care_fixture.h"
#include "core/handoffs.h"
#include "core/tray.h"
#include "engine/remote_runtime_state.h"
#include "health/care_snapshots.h"
#include "health/health_state.h"
#include "health/notification_center.h"
#include "health/notification_commands.h"
#include "health/status_bar_handlers.h"
#include "platform/fake/self_update.h"
#include "updates/update_channel.h"
#include "updates/update_state.h"

namespace velmo::health {
namespace {

// Runs the page's notice commands as plain function calls and checks that the centre, the
// notifier, the window events and the tray agree afterwards. Notices are posted first through
// post_notice or send_notification, then read back from the centre or through the answer the page
// receives, which depends on who is signed in. Tests that look at the main window open the windows
// beforehand, and work queued for the main thread is drained before its effects are checked. The
// update check runs on its own time, so that test waits for it with a limit.
class NotificationCommandsTest : public care_test::CareFixture {
 protected:
  // The command answers before this returns, so the default argument object, which lives until the
  // end of the calling expression, lasts long enough.
  core::CommandAnswer call(core::SyncBody body, std::string_view name, const Json& args = Json::object()) {
    return body(core::CommandContext{app, name, args, "main"});
  }
  // Hands out a copy, so the centre is not held while a test looks at it. A list fetched before a
  // command does not show that command's changes.
  std::vector<Notice> notices() { return health_state(app).center.lock()->entries; }
};

TEST_F(NotificationCommandsTest, TestNoticeHasATwoSecondCooldown) {
  EXPECT_EQ(call(dudadu_test_notification, "dudadu_test_notification"), Json(nullptr));
  // At 1,999 ms the notice is refused and at 2,000 ms it is accepted, so the cooldown ends exactly
  // on its limit. The refused call still answers null, which the page cannot tell from a posted
  // notice.
  clock->advance(std::chrono::milliseconds(1'999));
  EXPECT_EQ(call(dudadu_test_notification, "dudadu_test_notification"), Json(nullptr));
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(notifier->shown().size(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  call(dudadu_test_notification, "dudadu_test_notification");
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_EQ(notices()[0].title, "Votre notification Velmo fonctionne.");
  EXPECT_EQ(notices()[0].section, "Paramètres");
}

TEST_F(NotificationCommandsTest, OpeningANotice) {
  open_configured_windows();
  // The kind chooses the text and the section: "STORAGE_WARNING" is filed under "Stockage", the
  // value the navigation event carries below.
  send_notification(app, "STORAGE_WARNING", "k", 60);
  const std::string id = notices()[0].id;
  EXPECT_EQ(call(dudadu_notification_open, "dudadu_notification_open", Json{{"id", id}}), Json(nullptr));
  EXPECT_TRUE(notices()[0].read);
  EXPECT_TRUE(main_window().visible);
  const auto events = host->emitted();
  // Reading the last element of an empty list is undefined, so the test stops here if no event was
  // sent.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "dudadu:navigate");
  EXPECT_EQ(events.back().payload, Json("Stockage"));

  EXPECT_TRUE(call(dudadu_notification_open, "dudadu_notification_open", Json{{"id", id}})) << "again: saved again";
  const auto unknown = call(dudadu_notification_open, "dudadu_notification_open", Json{{"id", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Notification introuvable.");
  EXPECT_FALSE(call(dudadu_notification_open, "dudadu_notification_open", Json{{"id", 3}})) << "the argument reader";

  // Left to the end because the centre stays unusable from here on. Opening a notice reports that
  // to the page, while the test notice still answers null.
  health_state(app).center.poison_for_test();
  const auto poisoned = call(dudadu_notification_open, "dudadu_notification_open", Json{{"id", id}});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "Notifications indisponibles.");
  EXPECT_EQ(call(dudadu_test_notification, "dudadu_test_notification"), Json(nullptr));
}

TEST_F(NotificationCommandsTest, FiftyKeptAndProviderNoticesListedForTheirOwnerOnly) {
  // Posts N0 to N50 under separate keys, so no cooldown interferes and the limit of 50 alone
  // decides: N0 is dropped.
  for (int i = 0; i < 51; ++i)
    post_notice(app, NoticeSpec{"N" + std::to_string(i), "", "Accueil", "X"}, "k" + std::to_string(i), 60);
  ASSERT_EQ(notices().size(), 50u);
  EXPECT_EQ(notices().front().title, "N50");
  EXPECT_EQ(notices().back().title, "N1") << "the 51st pushes the oldest out";

  sign_in("u1");
  // This posting pushes N1 out, so 50 are kept, 49 of them without an owner. That is why anyone
  // other than u1 sees 49 below.
  post_notice(app, NoticeSpec{"De Velmo", "", "Accueil", "INFORMATION"}, "backend:p1", 604'800, "p1");
  // Counts what the page would receive, not what the centre holds; the two differ as soon as a
  // notice belongs to somebody else.
  const auto listed = [this] { return (*notifications_answer(app)).size(); };
  EXPECT_EQ(listed(), 50u) << "still 50 kept, the provider notice on top";
  EXPECT_EQ((*notifications_answer(app))[0]["ownerUserId"], "u1");
  sign_in("u2");
  EXPECT_EQ(listed(), 49u) << "another user does not see it";
  sign_out();
  EXPECT_EQ(listed(), 49u) << "nor does nobody";
}

TEST_F(NotificationCommandsTest, ConsentNoticesAreCleared) {
  clear_consent_notices(app);
  EXPECT_TRUE(journal_lines().empty()) << "nothing to clear: nothing recorded";
  send_notification(app, "REMOTE_CONSENT", "remote:s1", 86'400);
  send_notification(app, "TEST_TOAST", "test-toast", 2);
  clear_consent_notices(app);
  // The test notice shows that the clearing picks out the consent notice and does not empty the
  // centre.
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Votre notification Velmo fonctionne.");
  EXPECT_EQ(journal_lines().back(), "NOTIFICATION REMOTE_CONSENT_CLEARED");
}

TEST_F(NotificationCommandsTest, TooltipFollowsTheAssistance) {
  refresh_tray_tooltip(app);  // no icon yet: nothing, no failure
  ASSERT_TRUE(core::build_status_bar_icon(app));
  // A session still waiting for consent already counts as assistance in progress.
  engine::remote_runtime_state(app).lock()->session = engine::AgentRemoteSession{"s1", "WAITING_CONSENT", "", ""};
  refresh_tray_tooltip(app);
  EXPECT_EQ(tray->tooltips().back(), "Mon Velmo — Assistance Velmo en cours");
  // The session object stays in place with its status changed, so the tooltip has to look at the
  // status and not just at whether a session exists.
  engine::remote_runtime_state(app).lock()->session->status = "ENDED";
  open_configured_windows();
  // Both window states are switched on first, otherwise the two checks at the end would pass
  // without anything having been cleared.
  ASSERT_TRUE(host->set_always_on_top(core::main_window_label, true));
  ASSERT_TRUE(host->request_user_attention(core::main_window_label));
  clear_window_attention(app);
  // The changes may still be queued for the main thread, so they are run before the tooltip and
  // the window are examined.
  main_thread->drain();
  EXPECT_EQ(tray->tooltips().back(), "Mon Velmo");
  EXPECT_FALSE(main_window().always_on_top);
  EXPECT_FALSE(main_window().attention_requested);
}

TEST_F(NotificationCommandsTest, TheMenusUpdatesEntryOpensTheSettingsAndStartsOneCheck) {
  // The checks are counted by a stand-in updater's feed requests.
  auto plugin = std::make_shared<platform::FakeSelfUpdate>();
  app.provide<platform::SelfUpdate>(plugin);
  updates::UpdateChannel channel;
  channel.origin = "https://127.0.0.1:29300";
  app.provide<const updates::UpdateChannel>(std::make_shared<const updates::UpdateChannel>(channel));
  // The feed requests once `expected` of them were made and no check runs, or at the limit.
  const auto checks_seen = [&](int expected) {
    // Real time, not the fixture's clock, since the check runs beside the test. The limit turns a
    // check that never comes into a failed comparison instead of a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The count can be reached while the check is still running. Waiting for the flag as well
    // keeps the next entry from arriving during it.
    while ((plugin->feed_requests() != expected || updates::update_state(app).checking.load()) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return plugin->feed_requests();
  };
  open_configured_windows();
  // The last column is a running total: the first "updates" makes it 1, the three entries after it
  // leave it there, and the second "updates" makes it 2.
  const struct {
    std::string_view entry;
    std::optional<std::string> section;
    int checks;
  } cases[] = {{"updates", "Paramètres", 1},
               {"preferences", "Paramètres", 1},
               {"notifications", "Notifications", 1},
               {"title", std::nullopt, 1},
               {"updates", "Paramètres", 2}};
  for (const auto& c : cases) {
    // Events pile up over the whole test, so each case is measured against the count just before
    // it.
    const std::size_t before = host->emitted().size();
    on_tray_menu_event(app, c.entry);
    const auto events = host->emitted();
    if (c.section) {
      ASSERT_EQ(events.size(), before + 1) << c.entry;
      EXPECT_EQ(events.back().event, "dudadu:navigate");
      EXPECT_EQ(events.back().payload, Json(*c.section)) << c.entry;
    } else {
      EXPECT_EQ(events.size(), before) << c.entry << ": nothing";
    }
    EXPECT_EQ(checks_seen(c.checks), c.checks) << c.entry;
  }
  EXPECT_TRUE(main_window().visible);
}

}  // namespace
}  // namespace velmo::health
