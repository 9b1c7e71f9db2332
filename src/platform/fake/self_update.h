// The self-update plugin for tests: scripted answers for the updater, the feed, the
// download (with the progress calls it makes first), the installation and the restart,
// and a record of every call. The feed request and the installation can be held open to
// test a check or an installation in flight.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/self_update.h"

namespace velmo::platform {

class FakeSelfUpdate final : public SelfUpdate {
 public:
  struct Script {
    std::optional<UpdateError> updater_error;
    std::expected<std::optional<UpdateOffer>, UpdateError> feed = std::optional<UpdateOffer>();
    // Told to the progress callback, in order, before the download answers.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    std::expected<std::string, UpdateError> archive = std::string("archive");
    std::expected<void, UpdateError> install = {};
    std::string restart_failure = "restarted (fake)";
  };

  void set_script(Script script);
  // Feed requests wait until release_feed() (or the fake's end).
  void hold_feed();
  void release_feed();
  // Installations wait until release_install().
  void hold_install();
  void release_install();
  int installs_waiting() const;
  // Runs inside restart(), to look at what the installation left at that moment.
  void on_restart(std::function<void()> observer);

  std::expected<std::unique_ptr<Updater>, UpdateError> updater(const UpdaterOptions& options) override;
  std::expected<void, UpdateError> install(const UpdateOffer& offer, std::string_view archive) override;
  std::expected<void, UpdateError> restart() override;
  void remove_leftovers() override;
  int leftover_cleanups() const;

  std::vector<UpdaterOptions> updater_requests() const;
  int feed_requests() const;
  int feed_requests_waiting() const;
  std::vector<UpdateOffer> downloads() const;
  std::vector<std::chrono::milliseconds> download_timeouts() const;
  // Pieces the progress callback refused (the first refusal ends the download).
  int progress_refusals() const;
  std::vector<std::string> installed_archives() const;
  int restarts() const;

 private:
  friend class FakeUpdater;
  std::expected<std::optional<UpdateOffer>, UpdateError> answer_feed();
  std::expected<std::string, UpdateError> answer_download(const UpdateOffer& offer, const DownloadOptions& options);

  mutable std::mutex mutex_;
  std::condition_variable feed_released_;
  std::condition_variable install_released_;
  bool holding_install_ = false;
  int installs_waiting_ = 0;
  Script script_;
  bool holding_ = false;
  int waiting_ = 0;
  std::function<void()> restart_observer_;
  std::vector<UpdaterOptions> updater_requests_;
  int feed_requests_ = 0;
  std::vector<UpdateOffer> downloads_;
  std::vector<std::chrono::milliseconds> download_timeouts_;
  int progress_refusals_ = 0;
  std::vector<std::string> installed_;
  int restarts_ = 0;
  int leftover_cleanups_ = 0;
};

}  // namespace velmo::platform
