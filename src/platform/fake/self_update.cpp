/*
 * Plays a scripted update from feed to restart. updater() hands out a small object that passes
 * check and download back to the shared FakeSelfUpdate, where the script, the records and the hold
 * flags sit under one mutex. Feed checks and installs can each be held until the matching release
 * call, and waiting counts let a test see that a call has arrived.
 */
#include "platform/fake/self_update.h"

namespace velmo::platform {

class FakeUpdater final : public Updater {
 public:
  explicit FakeUpdater(FakeSelfUpdate& owner) : owner_(owner) {}
  std::expected<std::optional<UpdateOffer>, UpdateError> check() override { return owner_.answer_feed(); }
  std::expected<std::string, UpdateError> download(const UpdateOffer& offer, const DownloadOptions& options) override {
    return owner_.answer_download(offer, options);
  }

 private:
  // A plain reference, so the FakeSelfUpdate must outlive every updater it hands out.
  FakeSelfUpdate& owner_;
};

void FakeSelfUpdate::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeSelfUpdate::hold_feed() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeSelfUpdate::release_feed() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  feed_released_.notify_all();
}

void FakeSelfUpdate::hold_install() {
  std::lock_guard lock(mutex_);
  holding_install_ = true;
}

void FakeSelfUpdate::release_install() {
  {
    std::lock_guard lock(mutex_);
    holding_install_ = false;
  }
  install_released_.notify_all();
}

int FakeSelfUpdate::installs_waiting() const {
  std::lock_guard lock(mutex_);
  return installs_waiting_;
}

void FakeSelfUpdate::on_restart(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  restart_observer_ = std::move(observer);
}

std::expected<std::unique_ptr<Updater>, UpdateError> FakeSelfUpdate::updater(const UpdaterOptions& options) {
  std::lock_guard lock(mutex_);
  // Recorded before the scripted error is looked at, so refused requests show up too.
  updater_requests_.push_back(options);
  if (script_.updater_error) return std::unexpected(*script_.updater_error);
  return std::make_unique<FakeUpdater>(*this);
}

std::expected<std::optional<UpdateOffer>, UpdateError> FakeSelfUpdate::answer_feed() {
  std::unique_lock lock(mutex_);
  ++feed_requests_;
  ++waiting_;
  // The wait has no time limit: after hold_feed(), a check returns only once release_feed() is
  // called. The lock is given up meanwhile, so set_script() can still change the feed that this
  // check will return.
  feed_released_.wait(lock, [this] { return !holding_; });
  --waiting_;
  return script_.feed;
}

std::expected<std::string, UpdateError> FakeSelfUpdate::answer_download(const UpdateOffer& offer,
                                                                        const DownloadOptions& options) {
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  {
    std::lock_guard lock(mutex_);
    downloads_.push_back(offer);
    download_timeouts_.push_back(options.timeout);
    // Copied so that on_progress runs without mutex_ held and may call back into this object.
    progress = script_.progress;
  }
  for (const auto& [piece, total] : progress) {
    // A callback returning false ends the download. With two scripted steps and a refusal at the
    // second, progress_refusals() rises by one and the archive is not returned, though the
    // download stays recorded.
    if (options.on_progress && !options.on_progress(piece, total)) {
      std::lock_guard lock(mutex_);
      ++progress_refusals_;
      return std::unexpected(UpdateError{UpdateErrorKind::Abandoned, "size limit"});
    }
  }
  std::lock_guard lock(mutex_);
  return script_.archive;
}

std::expected<void, UpdateError> FakeSelfUpdate::install(const UpdateOffer&, std::string_view archive) {
  std::unique_lock lock(mutex_);
  // Recorded before the wait, so installed_archives() lists an install that is still held, as well
  // as one whose scripted result is an error.
  installed_.emplace_back(archive);
  ++installs_waiting_;
  install_released_.wait(lock, [this] { return !holding_install_; });
  --installs_waiting_;
  return script_.install;
}

std::expected<void, UpdateError> FakeSelfUpdate::restart() {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
    // The observer is copied and called with the lock released, so it can use this object's other
    // methods without deadlock.
    observer = restart_observer_;
  }
  if (observer) observer();
  std::lock_guard lock(mutex_);
  // Reached on every restart: the caller always gets a Restart error carrying the script's text,
  // read after the observer has run.
  return std::unexpected(UpdateError{UpdateErrorKind::Restart, script_.restart_failure});
}

void FakeSelfUpdate::remove_leftovers() {
  std::lock_guard lock(mutex_);
  ++leftover_cleanups_;
}

int FakeSelfUpdate::leftover_cleanups() const {
  std::lock_guard lock(mutex_);
  return leftover_cleanups_;
}

std::vector<UpdaterOptions> FakeSelfUpdate::updater_requests() const {
  std::lock_guard lock(mutex_);
  return updater_requests_;
}
int FakeSelfUpdate::feed_requests() const {
  std::lock_guard lock(mutex_);
  return feed_requests_;
}
int FakeSelfUpdate::feed_requests_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}
std::vector<UpdateOffer> FakeSelfUpdate::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}
std::vector<std::chrono::milliseconds> FakeSelfUpdate::download_timeouts() const {
  std::lock_guard lock(mutex_);
  return download_timeouts_;
}
int FakeSelfUpdate::progress_refusals() const {
  std::lock_guard lock(mutex_);
  return progress_refusals_;
}
std::vector<std::string> FakeSelfUpdate::installed_archives() const {
  std::lock_guard lock(mutex_);
  return installed_;
}
int FakeSelfUpdate::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace velmo::platform
