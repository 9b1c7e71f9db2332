/*
 * Builds an App around the update module for one test and takes it down again. The constructor
 * makes a temporary folder, places the clock, paths, runtime, managed states and self-update
 * plugin in the App, and ends with a default channel. The other fixture methods work on what that
 * App holds: record and journal return copies, so no lock outlives the call. Checks run on the
 * fixture's runtime while the test thread waits for the answer.
 */
#include "updates/updates_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/diagnostics.h"
#include "managed_states.h"
#include "engine/remote_runtime_state.h"
#include "platform/paths.h"
#include "platform/self_update.h"

namespace velmo::updates_test {

UpdatesFixture::UpdatesFixture() {
  // mkdtemp replaces the six X in place, so the pattern has to be a writable string and not a
  // literal.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-updates-XXXXXX").string();
  temp = mkdtemp(pattern.data());
  paths = std::make_shared<platform::FixedPaths>(temp / "data");
  core::Runtime::Options options;
  options.workers = 2;
  options.blocking_threads = 3;
  runtime = std::make_shared<core::Runtime>(options);
  app.provide<Clock>(clock);
  app.provide<platform::Paths>(paths);
  app.provide<core::Runtime>(runtime);
  velmo::place_managed_states(app);
  app.provide<platform::SelfUpdate>(plugin);
  updates::UpdateChannel defaults;
  defaults.origin = "https://127.0.0.1:29300";
  defaults.bundle_identifier = "fr.velmo.dudadu";
  defaults.running_version = "0.5.3";
  use_channel(defaults);
}

UpdatesFixture::~UpdatesFixture() {
  plugin->release_feed();
  runtime->stop();
  // The folder goes after the runtime has been stopped. A failed removal lands in the error code,
  // since an exception leaving a destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

void UpdatesFixture::use_channel(updates::UpdateChannel channel) {
  app.provide<const updates::UpdateChannel>(std::make_shared<const updates::UpdateChannel>(std::move(channel)));
}

updates::UpdateChannel UpdatesFixture::channel() const { return updates::update_channel(app); }

std::expected<updates::UpdateSnapshot, std::string> UpdatesFixture::check() {
  return await(updates::check_for_update(app));
}

updates::UpdateRecord UpdatesFixture::record() const {
  auto held = updates::update_state(app).record.lock();
  // A record that cannot be locked reads as a default one, the same value that reset_update_state
  // writes.
  if (!held) return {};
  updates::UpdateRecord copy;
  copy.last_check_at_ms = held->last_check_at_ms;
  copy.status = held->status;
  copy.version = held->version;
  copy.error = held->error;
  if (held->pending_update) copy.pending_update = *held->pending_update;
  return copy;
}

void UpdatesFixture::reset_update_state() {
  *updates::update_state(app).record.lock() = updates::UpdateRecord{};
  app.get<core::Diagnostics>().records.lock()->clear();
}

void UpdatesFixture::put_ready_update(const std::string& version, std::string archive) {
  auto held = updates::update_state(app).record.lock();
  // The address comes from the channel placed at this moment, so a test that changes the channel
  // does it before this call.
  const auto offer = good_offer(channel(), version);
  held->pending_update =
      updates::PendingUpdate{version, offer.download_url, offer.signature, offer.release, std::move(archive)};
  held->version = version;
  held->status = "READY";
  held->error.reset();
}

void UpdatesFixture::hold_session(const std::string& status) {
  auto held = engine::remote_runtime_state(app).lock();
  engine::AgentRemoteSession session;
  session.id = "session-1";
  session.status = status;
  held->session = session;
}

std::vector<JournalEntry> UpdatesFixture::journal() const {
  std::vector<JournalEntry> entries;
  auto records = app.get<core::Diagnostics>().records.lock();
  if (!records) return entries;
  for (const auto& record : *records) entries.emplace_back(std::string(record.event), std::string(record.outcome));
  return entries;
}

std::filesystem::path UpdatesFixture::data_folder() const {
  auto folder = *paths->app_data_folder();
  std::filesystem::create_directories(folder);
  return folder;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // An empty or unreadable file inserts nothing, which sets the fail bit on content and leaves its
  // text empty.
  content << in.rdbuf();
  return content.str();
}

platform::UpdateOffer good_offer(const updates::UpdateChannel& channel, const std::string& version) {
  Json release = {{"version", version},
                  {"platforms", Json::object()},
                  {"environment", "production"},
                  {"identifier", channel.bundle_identifier}};
  // No separator is added after the base address. For version "0.5.4" the address ends in
  // "velmo-dudadu-0.5.4-linux-x86_64.app.tar.gz", and the same version stands in the offer and in
  // its release.
  const std::string url = updates::feed_base_address(channel) + "velmo-dudadu-" + version + "-linux-x86_64.app.tar.gz";
  return platform::UpdateOffer{version, url, "c2lnbmF0dXJl", release};
}

}  // namespace velmo::updates_test
