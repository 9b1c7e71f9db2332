// The update check on the fake plugin: each outcome with its status, text, journal and
// pending update; the check flag; the early ways out; the size limit.
#include <thread>

#include <gtest/gtest.h>

#include "engine/remote_runtime_state.h"
#include "updates/update_snapshot.h"
#include "updates/update_status.h"
#include "updates/updates_fixture.h"

namespace velmo::updates_test {
namespace {

using platform::UpdateError;
using platform::UpdateErrorKind;

// Each test scripts what the fake plugin will answer, runs a check, and compares the returned
// snapshot with the shared update record and the journal. The script has to be set before the
// check starts, because it decides the feed's answer, the archive and the download progress.
// Record, journal and pending update outlive a single check, so tests that loop over cases reset
// the state between them, while others rely on an earlier pending update staying there.
class UpdateCheckTest : public UpdatesFixture {
 protected:
  // The archive text carries the version, so a test can tell from the pending update which
  // download was kept.
  void offer(const std::string& version = "0.5.4") {
    platform::FakeSelfUpdate::Script script;
    // The feed has three possible answers: an error, an empty optional when nothing is offered,
    // and an offer. The explicit optional selects the last.
    script.feed = std::optional<platform::UpdateOffer>(good_offer(channel(), version));
    script.archive = std::string("signed archive ") + version;
    plugin->set_script(std::move(script));
  }
  // Hands over a new script with only the feed set, so an archive from an earlier offer() is not
  // carried along.
  void script_feed(std::expected<std::optional<platform::UpdateOffer>, UpdateError> feed) {
    platform::FakeSelfUpdate::Script script;
    script.feed = std::move(feed);
    plugin->set_script(std::move(script));
  }
};

TEST_F(UpdateCheckTest, ASignedNewerUpdateEndsReadyWithItsJournalRecordsInOrder) {
  offer();
  const auto snapshot = check();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->status, "READY");
  EXPECT_EQ(snapshot->version, "0.5.4");
  EXPECT_EQ(snapshot->error, std::nullopt);
  EXPECT_EQ(snapshot->last_check_at_ms, clock->now_ms());
  // The order matters: the update is recorded as ready first, and the record of the check itself
  // closes the sequence.
  EXPECT_EQ(journal(), (std::vector<JournalEntry>{{"UPDATE_READY", "AUTOMATIC"}, {"UPDATE_CHECK", "CHECKED"}}));
  const auto held = record();
  ASSERT_TRUE(held.pending_update);
  EXPECT_EQ(held.pending_update->archive, "signed archive 0.5.4");
  // A flag left set would make later checks answer CHECKING without asking the feed.
  EXPECT_FALSE(updates::update_state(app).checking.load());

  // What the plugin was given: the one feed address, 20 s, no redirects; 180 s to download.
  const auto requests = plugin->updater_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].endpoints,
            std::vector<std::string>{"https://127.0.0.1:29300/downloads/velmo-dudadu/latest.json"});
  EXPECT_EQ(requests[0].feed_timeout, std::chrono::milliseconds(20000));
  EXPECT_FALSE(requests[0].follow_redirects);
  EXPECT_EQ(plugin->download_timeouts(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(180000)});
}

TEST_F(UpdateCheckTest, EachOutcomeLeavesItsStatusTextAndJournal) {
  struct Case {
    const char* name;
    std::expected<std::optional<platform::UpdateOffer>, UpdateError> feed;
    std::optional<std::string> version;  // offered version passes every rule
    // Either the downloaded bytes or the reason the download was refused.
    std::expected<std::string, UpdateError> archive;
    std::string status;
    std::optional<std::string> error;
    // Second half of the UPDATE_CHECK record. It is RETRY only when the feed could not be read; a
    // refused version or download still counts as CHECKED.
    std::string outcome;
  };
  const auto channel_text = std::string(updates::channel_rule_text);
  const auto download_text = std::string(updates::download_refused_text);
  // Only the version varies between offers, so the version rules alone decide those cases.
  auto offered = [&](const std::string& version) {
    return std::optional<platform::UpdateOffer>(good_offer(channel(), version));
  };
  // The running version is 0.5.3 and parts are compared as numbers from the left. 0.5.10 is newer
  // since 10 > 3, although it sorts lower as text; 0.4.99 is older since 4 < 5 settles it before
  // 99 is looked at. 0.6 would be newer but lacks a third number, so it is an error.
  const std::vector<Case> cases = {
      {"feed failed",
       std::unexpected(UpdateError{UpdateErrorKind::Http, "HTTP 500"}),
       {},
       "",
       "OFFLINE",
       std::string(updates::offline_text),
       "RETRY"},
      {"no entry for this platform",
       std::optional<platform::UpdateOffer>(),
       {},
       "",
       "UP_TO_DATE",
       std::nullopt,
       "CHECKED"},
      {"the running version", offered("0.5.3"), {}, "", "UP_TO_DATE", std::nullopt, "CHECKED"},
      // A release this computer has passed is no update, not a fault of the channel.
      {"an older version", offered("0.5.2"), {}, "", "UP_TO_DATE", std::nullopt, "CHECKED"},
      {"an older minor", offered("0.4.99"), {}, "", "UP_TO_DATE", std::nullopt, "CHECKED"},
      {"not three numbers", offered("0.6"), {}, "", "ERROR", channel_text, "CHECKED"},
      {"a suffix", offered("0.6.0-beta"), {}, "", "ERROR", channel_text, "CHECKED"},
      {"download refused",
       offered("0.5.4"),
       {},
       std::unexpected(UpdateError{UpdateErrorKind::Signature, "bad"}),
       "ERROR",
       download_text,
       "CHECKED"},
      {"archive above the limit",
       offered("0.5.4"),
       {},
       std::string(updates::max_archive_bytes + 1, 'a'),
       "ERROR",
       download_text,
       "CHECKED"},
      {"a newer minor", offered("0.6.0"), {}, std::string("a"), "READY", std::nullopt, "CHECKED"},
      {"numbers, not text", offered("0.5.10"), {}, std::string("a"), "READY", std::nullopt, "CHECKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pending update left by a READY case would turn a later UP_TO_DATE into READY.
    reset_update_state();
    platform::FakeSelfUpdate::Script script;
    script.feed = c.feed;
    script.archive = c.archive;
    plugin->set_script(std::move(script));
    const auto snapshot = check();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->status, c.status);
    EXPECT_EQ(snapshot->error, c.error);
    // Only the last record is compared, because a READY case writes UPDATE_READY before it.
    EXPECT_EQ(journal().back(), (JournalEntry{"UPDATE_CHECK", c.outcome}));
    EXPECT_EQ(snapshot->last_check_at_ms, clock->now_ms());
    // An update is held for installation exactly when the status is READY.
    EXPECT_EQ(record().pending_update.has_value(), c.status == "READY");
  }
}

TEST_F(UpdateCheckTest, RefusedOffersAreNeverDownloaded) {
  // The running version, an older one and a malformed one: each must be turned down on the offer
  // alone.
  for (const char* version : {"0.5.3", "0.5.2", "1.0"}) {
    script_feed(std::optional<platform::UpdateOffer>(good_offer(channel(), version)));
    ASSERT_TRUE(check());
  }
  // The session starts after the loop, so the first three refusals come from the version. The next
  // offer is a good one and is held back only by the session.
  hold_session("ACTIVE");
  script_feed(std::optional<platform::UpdateOffer>(good_offer(channel(), "0.5.4")));
  const auto snapshot = check();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, "WAITING_ASSISTANCE");
  EXPECT_EQ(snapshot->error, std::string(updates::waiting_assistance_text));
  // Looked at once, after all four checks: the version and the session are both examined before a
  // download begins.
  EXPECT_TRUE(plugin->downloads().empty());
}

TEST_F(UpdateCheckTest, AnAssistanceKeepsTheEarlierPendingUpdateAndVersion) {
  put_ready_update("0.5.4", "earlier archive");
  // A session still waiting for consent holds an update back just like an active one.
  hold_session("WAITING_CONSENT");
  offer("0.5.5");
  const auto snapshot = check();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->status, "WAITING_ASSISTANCE");
  // The snapshot names the version that can be installed, 0.5.4, and not the 0.5.5 that was
  // offered but not fetched.
  EXPECT_EQ(snapshot->version, "0.5.4");
  EXPECT_EQ(record().pending_update->archive, "earlier archive");
}

TEST_F(UpdateCheckTest, APendingUpdateSurvivesAFailedCheckAndIsStillReadyWhenNothingIsOffered) {
  put_ready_update("0.5.4", "earlier archive");
  script_feed(std::unexpected(UpdateError{UpdateErrorKind::Network, "no route"}));
  ASSERT_EQ(check()->status, "OFFLINE");
  EXPECT_EQ(record().pending_update->archive, "earlier archive");

  // The feed offering nothing more leaves the earlier update to install, not "CHECKING".
  script_feed(std::optional<platform::UpdateOffer>());
  const auto snapshot = check();
  // The same empty answer gives UP_TO_DATE when nothing is pending. The error text of the offline
  // check is cleared as well.
  EXPECT_EQ(snapshot->status, "READY");
  EXPECT_EQ(snapshot->error, std::nullopt);
  EXPECT_EQ(record().pending_update->archive, "earlier archive");
}

TEST_F(UpdateCheckTest, AnOfflineFeedThenAWorkingOneJournalsRetryThenChecked) {
  script_feed(std::unexpected(UpdateError{UpdateErrorKind::Http, "HTTP 500"}));
  ASSERT_EQ(check()->status, "OFFLINE");
  // Moves the time on, so the last check time below can only come from the second check.
  clock->advance(std::chrono::seconds(60));
  script_feed(std::optional<platform::UpdateOffer>());
  const auto snapshot = check();
  EXPECT_EQ(snapshot->status, "UP_TO_DATE");
  EXPECT_EQ(snapshot->last_check_at_ms, clock->now_ms());
  EXPECT_EQ(journal(), (std::vector<JournalEntry>{{"UPDATE_CHECK", "RETRY"}, {"UPDATE_CHECK", "CHECKED"}}));
}

TEST_F(UpdateCheckTest, EarlyWaysOutLeaveAnErrorWithTheirTextNeverChecking) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no origin",
       [&] {
         // A copy is changed and put in use; the loop restores the default channel before the next
         // case.
         auto broken = channel();
         broken.origin.reset();
         use_channel(broken);
       },
       std::string(updates::bad_channel_text)},
      {"endpoint refused",
       [&] {
         platform::FakeSelfUpdate::Script script;
         script.updater_error = UpdateError{UpdateErrorKind::Endpoint, "not https"};
         plugin->set_script(script);
       },
       std::string(updates::bad_channel_text)},
      {"updater not built",
       [&] {
         platform::FakeSelfUpdate::Script script;
         // Same step as the case above but another kind: a refused endpoint is reported as a bad
         // channel, any failure to build the updater as updates being unavailable.
         script.updater_error = UpdateError{UpdateErrorKind::Updater, "no client"};
         plugin->set_script(script);
       },
       std::string(updates::updates_unavailable_text)},
  };
  // Taken before a case can replace the channel, so that each round can start from it again.
  const auto defaults = channel();
  for (const bool pending : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pending ? " with a pending update" : ""));
      // The order counts: channel, script and state go back to their defaults, then the pending
      // update is added, which the reset would otherwise remove, and arrange() comes last so its
      // fault is in force when the check runs.
      use_channel(defaults);
      plugin->set_script({});
      reset_update_state();
      if (pending) put_ready_update("0.5.4");
      c.arrange();
      const auto answer = check();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.answer);
      const auto held = record();
      // The caller gets the error text in both rounds, but the record shows it only when nothing
      // is pending. A ready update stays ready and carries no error.
      EXPECT_EQ(held.status, pending ? "READY" : "ERROR");
      EXPECT_EQ(held.error, pending ? std::nullopt : std::optional<std::string>(c.answer));
      // Nothing was asked of the feed, so this does not count as a check: no time is noted and the
      // journal stays empty.
      EXPECT_EQ(held.last_check_at_ms, std::nullopt);
      EXPECT_TRUE(journal().empty());
      EXPECT_FALSE(updates::update_state(app).checking.load());
    }
  }
}

TEST_F(UpdateCheckTest, TheSizeLimitAbandonsTheDownloadAtTheAnnouncementOrTheRunningTotal) {
  const std::uint64_t limit = updates::max_archive_bytes;
  struct Case {
    const char* name;
    // Each pair is the size of one piece and the announced total, if there is one.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    std::string status;
  };
  // The limit itself is allowed and one byte more is not. Without an announcement the pieces are
  // added up: two halves and one byte pass the limit. UINT64_MAX plus 2 would wrap around to 1 in
  // 64 bits and look tiny, so the sum must be guarded against overflow.
  const std::vector<Case> cases = {
      {"announced one byte over", {{0, limit + 1}}, "ERROR"},
      {"announced at the limit", {{0, limit}, {limit, limit}}, "READY"},
      {"running total over, no announcement", {{limit / 2, {}}, {limit / 2, {}}, {1, {}}}, "ERROR"},
      {"pieces that would wrap around", {{UINT64_MAX, {}}, {2, {}}}, "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeSelfUpdate::Script script;
    script.feed = std::optional<platform::UpdateOffer>(good_offer(channel(), "0.5.4"));
    script.progress = c.progress;
    plugin->set_script(script);
    reset_update_state();
    EXPECT_EQ(check()->status, c.status);
  }
}

TEST_F(UpdateCheckTest, ASecondCheckOrAnInstallDuringACheckAnswersAtOnceAndTheFirstStillFinishes) {
  offer();
  // Set before the first check starts, so that check stops at the feed and stays unfinished while
  // the second one runs.
  plugin->hold_feed();
  std::promise<std::expected<updates::UpdateSnapshot, std::string>> first;
  auto first_answer = first.get_future();
  // The lambda is passed without being called, so co_spawn keeps it alive as long as its coroutine
  // runs. It refers to first on this test's stack, so the test must wait for the result before it
  // ends.
  asio::co_spawn(
      runtime->executor(), [&]() -> asio::awaitable<void> { first.set_value(co_await updates::check_for_update(app)); },
      asio::detached);
  while (plugin->feed_requests_waiting() == 0) std::this_thread::yield();

  const auto second = check();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "CHECKING");
  // Still one request: the second check answered from the flag without reaching the feed.
  EXPECT_EQ(plugin->feed_requests(), 1);

  plugin->release_feed();
  // The bounded wait turns a check that never finishes into a failure here, where get() alone
  // would block for good.
  ASSERT_EQ(first_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first_answer.get()->status, "READY");
  EXPECT_FALSE(updates::update_state(app).checking.load());
}

TEST_F(UpdateCheckTest, APoisonedUpdateLockAnswersItsTextAndNeverEndsTheProcess) {
  offer();
  updates::update_state(app).record.poison_for_test();
  const auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Mises à jour indisponibles.");
  // The flag can be read apart from the poisoned record and has to be cleared on this way out too.
  EXPECT_FALSE(updates::update_state(app).checking.load());
}

TEST_F(UpdateCheckTest, APoisonedRuntimeLockCountsAsAnAssistance) {
  offer();
  // With this lock poisoned the check cannot learn whether a session is running, so it assumes one
  // and downloads nothing.
  engine::remote_runtime_state(app).poison_for_test();
  EXPECT_EQ(check()->status, "WAITING_ASSISTANCE");
  EXPECT_TRUE(plugin->downloads().empty());
}

}  // namespace
}  // namespace velmo::updates_test
