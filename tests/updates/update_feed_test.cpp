// The update check end to end on the Linux plugin against the local provider's feed: one
// case per channel rule, the signature checks, the size limit, a failing feed, a key-less
// build.
#include <gtest/gtest.h>

#include "platform/linux/self_update.h"
#include "provider/update_feed.h"
#include "updates/update_status.h"
#include "updates/updates_fixture.h"

namespace velmo::updates_test {
namespace {

using test::FeedKnob;

// Runs the real Linux plugin over loopback: the constructor publishes a signed 0.5.4, points the
// channel at the local provider and gives the plugin the matching public key. A test then bends
// one thing, through a knob, another release, another channel or another key, and reads the
// outcome from the snapshot, the journal and the feed's own counters.
class UpdateFeedTest : public UpdatesFixture {
 protected:
  UpdateFeedTest() : provider(test::Provider::start()), key(test::TestSigningKey::generate()) {
    feed = std::make_unique<test::UpdateFeed>(*provider, key, "fr.velmo.dudadu");
    feed->publish("0.5.4", "signed archive of 0.5.4");
    auto loopback = channel();
    loopback.origin = provider->origin();
    use_channel(loopback);
    use_key(key.public_key_base64());
  }
  ~UpdateFeedTest() override { provider->stop(); }

  // Provides a new plugin built around this key. The constructor calls it with the feed's key, and
  // a test can call it again to check with another one.
  void use_key(std::string public_key) {
    platform::LinuxSelfUpdateSettings settings;
    settings.public_key = std::move(public_key);
    app.provide<platform::SelfUpdate>(std::make_shared<platform::LinuxSelfUpdate>(settings));
  }

  // Declared before the feed, which is built from the provider and the key; members are destroyed
  // in reverse order, so the feed goes first.
  std::unique_ptr<test::Provider> provider;
  test::TestSigningKey key;
  std::unique_ptr<test::UpdateFeed> feed;
};

TEST_F(UpdateFeedTest, AGoodSignatureEndsReadyWithTheArchiveAndTheJournalInOrder) {
  const auto snapshot = check();
  // A refused update still comes back as a snapshot with status "ERROR"; an empty result means the
  // check gave no snapshot at all, and the reads below would have nothing to read.
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->status, "READY") << snapshot->error.value_or("");
  EXPECT_EQ(snapshot->version, "0.5.4");
  EXPECT_EQ(record().pending_update->archive, "signed archive of 0.5.4");
  EXPECT_EQ(record().pending_update->download_url, provider->origin() + feed->archive_path());
  // The ready update is journaled before the check that found it, so the order of the entries
  // matters here.
  EXPECT_EQ(journal(), (std::vector<JournalEntry>{{"UPDATE_READY", "AUTOMATIC"}, {"UPDATE_CHECK", "CHECKED"}}));
  EXPECT_EQ(feed->archive_requests(), 1);
}

TEST_F(UpdateFeedTest, EachChannelRuleEndsInErrorWithNoArchiveRequested) {
  const std::vector<FeedKnob> knobs = {
      FeedKnob::PlainHttp,       FeedKnob::ForeignHost, FeedKnob::OtherPort,        FeedKnob::UserInfo,
      FeedKnob::Query,           FeedKnob::Fragment,    FeedKnob::OutsideFolder,    FeedKnob::Percent,
      FeedKnob::DotDot,          FeedKnob::WrongSuffix, FeedKnob::WrongEnvironment, FeedKnob::NoIdentifier,
      FeedKnob::WrongIdentifier,
  };
  for (const auto knob : knobs) {
    SCOPED_TRACE(static_cast<int>(knob));
    // Each knob starts from a fresh state: the whole journal is compared below, so an entry left
    // by the previous knob would fail the next one.
    reset_update_state();
    feed->set_knob(knob);
    const auto snapshot = check();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->status, "ERROR");
    EXPECT_EQ(snapshot->error, std::string(updates::channel_rule_text));
    // The feed did answer, so a broken rule is journaled as "CHECKED", not as the "RETRY" of a
    // failing feed.
    EXPECT_EQ(journal(), (std::vector<JournalEntry>{{"UPDATE_CHECK", "CHECKED"}}));
  }
  // The count runs over the whole loop, so zero here covers every knob.
  EXPECT_EQ(feed->archive_requests(), 0);
}

// An older release is no update: it is neither fetched nor reported as a channel fault.
TEST_F(UpdateFeedTest, AnOlderSignedReleaseNeverTakesTheProgramBack) {
  feed->publish("0.5.2", "signed archive of 0.5.2");
  const auto older = check();
  EXPECT_EQ(older->status, "UP_TO_DATE");
  EXPECT_EQ(older->error, std::nullopt);
  // 0.5.3 is turned down on the same channel that takes 0.5.4, which pins the boundary between the
  // two.
  feed->publish("0.5.3", "signed archive of 0.5.3");
  EXPECT_EQ(check()->status, "UP_TO_DATE");
  EXPECT_EQ(feed->archive_requests(), 0);
  EXPECT_FALSE(record().pending_update);
}

TEST_F(UpdateFeedTest, ASignatureThatDoesNotBelongToTheArchiveEndsInError) {
  for (const auto knob : {FeedKnob::TamperedByte, FeedKnob::OtherKey, FeedKnob::WrongKeyId, FeedKnob::OtherVersion}) {
    SCOPED_TRACE(static_cast<int>(knob));
    reset_update_state();
    feed->set_knob(knob);
    const auto snapshot = check();
    EXPECT_EQ(snapshot->status, "ERROR");
    EXPECT_EQ(snapshot->error, std::string(updates::download_refused_text));
    // With nothing pending, an archive that failed its signature cannot reach the installation.
    EXPECT_FALSE(record().pending_update);
  }
}

TEST_F(UpdateFeedTest, AnArchiveAnnouncedOverTheLimitIsAbandonedBeforeOneMebibyte) {
  feed->set_knob(FeedKnob::Oversized);
  const auto snapshot = check();
  EXPECT_EQ(snapshot->status, "ERROR");
  EXPECT_EQ(snapshot->error, std::string(updates::download_refused_text));
  EXPECT_EQ(feed->archive_requests(), 1);
  // The archive was requested once, but fewer than 1,048,576 bytes left the server: the transfer
  // stops early instead of being measured at its end.
  EXPECT_LT(feed->archive_bytes_sent(), 1024u * 1024u);
}

TEST_F(UpdateFeedTest, ADownloadSlowerThanItsLimitEndsInError) {
  auto quick = channel();
  quick.download_timeout = std::chrono::milliseconds(300);
  use_channel(quick);
  feed->publish("0.5.4", std::string(64 * 1024, 'a'));
  feed->set_knob(FeedKnob::SlowDownload);
  const auto snapshot = check();
  EXPECT_EQ(snapshot->status, "ERROR");
  // A download that runs out of its 300 ms reads as refused, not as offline, although the cause is
  // time.
  EXPECT_EQ(snapshot->error, std::string(updates::download_refused_text));
}

TEST_F(UpdateFeedTest, AFeedAnswering500EndsOfflineAndJournalsRetryThenRecovers) {
  feed->set_knob(FeedKnob::ServerError);
  const auto failed = check();
  EXPECT_EQ(failed->status, "OFFLINE");
  EXPECT_EQ(failed->error, std::string(updates::offline_text));
  // A failed check still records when it took place.
  EXPECT_NE(failed->last_check_at_ms, std::nullopt);
  EXPECT_EQ(journal(), (std::vector<JournalEntry>{{"UPDATE_CHECK", "RETRY"}}));

  feed->set_knob(FeedKnob::Redirect);  // never followed
  EXPECT_EQ(check()->status, "OFFLINE");

  feed->set_knob(FeedKnob::NoUpdate);
  EXPECT_EQ(check()->status, "UP_TO_DATE");
  // The state is not reset between these three checks, so only the last journal entry is compared.
  EXPECT_EQ(journal().back(), (JournalEntry{"UPDATE_CHECK", "CHECKED"}));
}

TEST_F(UpdateFeedTest, ABuildWithoutItsKeyRefusesEveryUpdateWithoutDownloading) {
  for (const std::string bad_key : {"", "bm90IGEga2V5"}) {
    SCOPED_TRACE(bad_key);
    reset_update_state();
    // The feed stays correctly signed, so the key is the only thing that can cause the refusal.
    use_key(bad_key);
    const auto snapshot = check();
    EXPECT_EQ(snapshot->status, "ERROR");
    EXPECT_EQ(snapshot->error, std::string(updates::download_refused_text));
  }
  EXPECT_EQ(feed->archive_requests(), 0);
}

}  // namespace
}  // namespace velmo::updates_test
