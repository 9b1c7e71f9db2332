// The provider's notification feed against the local provider: unread items posted oldest
// first, the checks on each item, another user's answer dropped, the read marks reported
// once, and the wait between polls.
#include <string>

#include <gtest/gtest.h>

#include "health/care_fixture.h"
#include "common/files.h"
#include "health/health_state.h"
#include "health/notification_commands.h"
#include "health/notification_feed.h"

namespace velmo::health {
namespace {

Json item(const std::string& id, const std::string& title, Json read_at = nullptr) {
  Json json = {{"id", id}, {"title", title}, {"message", "Texte"}, {"section", "Accueil"}, {"type", "INFORMATION"}};
  // A JSON null is not a discarded value, so the default writes "readAt" as null, the form that
  // counts as unread.
  if (!read_at.is_discarded()) json["readAt"] = read_at;
  return json;
}

class NotificationFeedTest : public care_test::CareFixture {
 protected:
  // Every call makes a feed with fresh counters, so tests keep the one they get.
  NotificationFeed feed() { return NotificationFeed(app, feed_hooks(app)); }
  std::vector<std::string> titles() {
    std::vector<std::string> list;
    for (const Notice& notice : health_state(app).center.lock()->entries) list.push_back(notice.title);
    return list;
  }
  core::CommandAnswer open(const std::string& id) {
    const Json args = Json{{"id", id}};
    return dudadu_notification_open(core::CommandContext{app, "dudadu_notification_open", args, "main"});
  }
};

TEST_F(NotificationFeedTest, PostsUnreadItemsOldestFirst) {
  sign_in("u1");
  Json no_read_at = item("c", "Sans readAt");
  no_read_at.erase("readAt");
  Json numeric_title = item("e", "x");
  numeric_title["title"] = 3;
  // Only the null form of readAt is unread: a date skips the item, and so does a missing member.
  // An identifier of 100 bytes passes, while one of 101, an empty one or a numeric title costs
  // that item alone and leaves the others to be posted.
  care->set_notifications(Json::array({item("a", "A"), item("b", "B"), item("d", "Lu", "2026-01-01"), no_read_at,
                                       item(std::string(101, 'i'), "Trop long"), item("", "Vide"), numeric_title,
                                       item(std::string(100, 'k'), "Cent")}));
  NotificationFeed poll = feed();
  run(poll.poll_once());
  // The list is posted from its end, "Cent" then "B" then "A", so the centre, which puts the
  // newest first, ends up in the provider's order.
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "Cent"})) << "the list's first item on top";
  EXPECT_EQ(journal_lines().back(), "NOTIFICATION_POLL OK");
  EXPECT_EQ(poll.tick_limit(), 9u);
  EXPECT_TRUE(poll.connected());
  {
    // The block releases the centre before the next poll, which has to lock it itself.
    auto center = health_state(app).center.lock();
    EXPECT_EQ(center->entries[0].backend_id, "a");
    EXPECT_EQ(center->entries[0].owner_user_id, "u1");
    EXPECT_TRUE(center->cooldowns.contains("backend:a"));
  }

  run(poll.poll_once());
  EXPECT_EQ(titles().size(), 3u) << "the same unread items are posted once";

  Json many = Json::array();
  // One item over the 50 accepted drops the whole list, unlike a bad item, and the poll still
  // counts as successful.
  for (int i = 0; i < 51; ++i) many.push_back(item("m" + std::to_string(i), "M"));
  care->set_notifications(many);
  run(poll.poll_once());
  EXPECT_EQ(titles().size(), 3u) << "51 items post nothing";
  EXPECT_EQ(journal_lines().back(), "NOTIFICATION_POLL OK");
}

TEST_F(NotificationFeedTest, ReadMarksAreReportedOnce) {
  sign_in("u1");
  care->set_notifications(Json::array({item("a", "A"), item("b", "B")}));
  NotificationFeed poll = feed();
  run(poll.poll_once());
  const std::string opened = health_state(app).center.lock()->entries[1].id;  // "B"
  // Runs what the first poll left for the main thread before the windows open.
  main_thread->drain();
  open_configured_windows();
  ASSERT_TRUE(open(opened));
  run(poll.poll_once());
  // The mark carries the provider's identifier "b", while the notice was opened by its local one.
  EXPECT_EQ(care->read_marks(), std::vector<std::string>{"b"});
  run(poll.poll_once());
  EXPECT_EQ(care->read_marks(), std::vector<std::string>{"b"}) << "reported once";
  // The flag has to reach the file as well, since memory alone would lose it at the end of the
  // run.
  EXPECT_NE(
      read_file_capped(data_folder() / "dudadu-notifications.json", 1 << 20).value_or("").find(R"("readSynced":true)"),
      std::string::npos);

  // Another user signed in: the first user's notices are neither visible nor reported.
  const std::string other = health_state(app).center.lock()->entries[0].id;  // "A"
  sign_in("u2");
  const auto hidden = open(other);
  ASSERT_FALSE(hidden);
  // A notice of another user gets the same answer as an identifier that does not exist.
  EXPECT_EQ(hidden.error(), "Notification introuvable.");
  // Opening was refused, so the flag is set directly: the notice is now read and unreported, and
  // its owner is all that holds the mark back.
  health_state(app).center.lock()->entries[0].read = true;
  care->set_notifications(Json::array());
  run(poll.poll_once());
  EXPECT_EQ(care->read_marks(), std::vector<std::string>{"b"});
}

TEST_F(NotificationFeedTest, AReadMarkThatFailedIsSentAgainAtTheNextPoll) {
  sign_in("u1");
  care->set_notifications(Json::array({item("a", "A")}));
  NotificationFeed poll = feed();
  run(poll.poll_once());
  health_state(app).center.lock()->entries[0].read = true;
  care->set_read_status(500);
  run(poll.poll_once());
  // The provider records the request even though it answers 500, so this list counts attempts, not
  // successes.
  EXPECT_EQ(care->read_marks(), std::vector<std::string>{"a"});
  EXPECT_FALSE(health_state(app).center.lock()->entries[0].read_synced) << "a refused mark is not synced";
  care->set_read_status(200);
  run(poll.poll_once());
  EXPECT_EQ(care->read_marks(), (std::vector<std::string>{"a", "a"})) << "sent again";
  EXPECT_TRUE(health_state(app).center.lock()->entries[0].read_synced);
  run(poll.poll_once());
  EXPECT_EQ(care->read_marks().size(), 2u) << "and then no more";
}

TEST_F(NotificationFeedTest, FailuresLengthenTheWait) {
  NotificationFeed poll = feed();
  run(poll.poll_once());  // signed out: the desktop API's no-session text
  EXPECT_EQ(journal_lines().back(), "NOTIFICATION_POLL RETRY");
  EXPECT_EQ(poll.failures(), 1u);
  EXPECT_EQ(poll.tick_limit(), 18u);
  EXPECT_FALSE(poll.connected());
  EXPECT_FALSE(poll.tick()) << "still signed out";
  sign_in("u1");
  // The wait of 18 ticks is cut short by the sign-in, and the tick itself clears the failure
  // count.
  EXPECT_TRUE(poll.tick()) << "connected: polls at once";
  EXPECT_EQ(poll.failures(), 0u);

  care->set_notifications(Json::array(), 500);
  std::vector<std::uint32_t> limits;
  for (int i = 0; i < 5; ++i) {
    run(poll.poll_once());
    limits.push_back(poll.tick_limit());
  }
  // The wait starts from 9 ticks and doubles with each failure in a row: 18, 36, 72, 144, where it
  // stops growing.
  EXPECT_EQ(limits, (std::vector<std::uint32_t>{18, 36, 72, 144, 144}));
  // These are ticks 1 to 143; the 144th, just below, is the one that polls. One success then
  // brings the wait back to 9.
  for (std::uint32_t tick = 1; tick < 144; ++tick) ASSERT_FALSE(poll.tick()) << "connected: the full wait";
  EXPECT_TRUE(poll.tick());
  care->set_notifications(Json::array());
  run(poll.poll_once());
  EXPECT_EQ(poll.tick_limit(), 9u);
}

TEST_F(NotificationFeedTest, AnAnswerForAnotherUserIsDropped) {
  sign_in("u1");
  care->set_notifications(Json::array({item("a", "A")}));
  FeedHooks hooks = feed_hooks(app);
  // Copied before the hook is replaced, otherwise the new hook would call itself.
  auto request = hooks.request;
  // The coroutine reads its captures from the stored function, which has to outlive it; the hooks
  // and the feed both last until run() returns.
  hooks.request = [this, request](std::string_view key,
                                  std::optional<Json> body) -> asio::awaitable<std::expected<Json, std::string>> {
    auto answer = co_await request(key, std::move(body));
    sign_in("u2");  // the user changed while the list was on its way
    co_return answer;
  };
  NotificationFeed poll(app, hooks);
  run(poll.poll_once());
  // titles() looks at every entry whatever its owner, so the item was stored for neither user.
  EXPECT_TRUE(titles().empty());
}

}  // namespace
}  // namespace velmo::health
