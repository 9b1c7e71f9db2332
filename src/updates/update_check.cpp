#include "updates/update_check.h"

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/url.h"
#include "core/diagnostics.h"
#include "core/runtime.h"
#include "engine/remote_runtime_state.h"
#include "platform/self_update.h"
#include "updates/update_channel.h"
#include "updates/update_status.h"

namespace velmo::updates {
namespace {

bool has_pending_update(const core::App& app) {
  auto record = update_state(app).record.lock();
  return record && record->pending_update.has_value();
}

// The update installed in place that waits for the next start, if any.
std::optional<std::string> installed_version(const core::App& app) {
  auto record = update_state(app).record.lock();
  if (!record) return std::nullopt;
  return record->installed_version;
}

bool is_newer_than(const platform::UpdateOffer& offer, const std::string& installed) {
  const auto offered = parse_version(offer.version);
  const auto waiting = parse_version(installed);
  return offered && waiting && *offered > *waiting;
}

// The installation of this run that failed, when the background loop must not fetch it again.
std::optional<FailedInstall> held_back_install(const core::App& app) {
  auto record = update_state(app).record.lock();
  if (!record) return std::nullopt;
  return record->failed_install;
}

// Where a check ends without an outcome of its own: an update downloaded earlier is still
// ready to install; otherwise the status says what stopped this check.
void end_without_outcome(const core::App& app, std::string_view status, std::optional<std::string_view> text) {
  if (has_pending_update(app)) {
    set_update_status(app, status::ready, std::nullopt);
  } else {
    set_update_status(app, status, text);
  }
}

// Guards the way out of a check: the flag is released, a download in flight is told to
// stop, and a status left at "CHECKING" or "DOWNLOADING" (the check was abandoned while it
// waited, or unwound) is replaced.
class CheckScope {
 public:
  CheckScope(const core::App& app, CheckFlag flag) : app_(app), flag_(std::move(flag)) {}
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;
  ~CheckScope() {
    stop_.request_stop();
    std::string left;
    if (auto record = update_state(app_).record.lock()) left = record->status;
    if (left == status::checking) end_without_outcome(app_, status::offline, offline_text);
    if (left == status::downloading) end_without_outcome(app_, status::error, download_refused_text);
  }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  const core::App& app_;
  CheckFlag flag_;
  std::stop_source stop_;
};

asio::awaitable<void> journal(const core::App& app, std::string_view event, std::string_view outcome) {
  auto record = [&app, event, outcome] { core::record_diagnostic(app, event, outcome); };
  co_await core::runtime_for(app).blocking(std::move(record));
}

// The size limit, applied while the bytes arrive.
struct SizeLimit {
  std::atomic<std::uint64_t> received{0};
  bool accept(std::uint64_t piece, std::optional<std::uint64_t> announced) {
    if (announced && *announced > max_archive_bytes) return false;
    std::uint64_t total = received.load();
    total = piece > UINT64_MAX - total ? UINT64_MAX : total + piece;
    received.store(total);
    return total <= max_archive_bytes;
  }
};

// Steps from the feed request to the stored archive; the status is set on every path.
asio::awaitable<std::optional<std::string>> run_check(const core::App& app, CheckScope& scope, CheckCause cause) {
  const UpdateChannel& channel = update_channel(app);
  const std::string feed = feed_base_address(channel) + std::string(feed_document);
  auto* plugin = app.find<platform::SelfUpdate>();
  const bool usable_feed = channel.origin && parse_url(feed).has_value();
  if (!usable_feed || plugin == nullptr) {
    const auto text = !usable_feed ? bad_channel_text : updates_unavailable_text;
    end_without_outcome(app, status::error, text);
    co_return std::string(text);
  }
  auto built = plugin->updater({.endpoints = {feed}, .feed_timeout = channel.feed_timeout, .follow_redirects = false});
  if (!built) {
    const auto text =
        built.error().kind == platform::UpdateErrorKind::Endpoint ? bad_channel_text : updates_unavailable_text;
    end_without_outcome(app, status::error, text);
    co_return std::string(text);
  }
  std::shared_ptr<platform::Updater> updater = std::move(*built);

  // Named first: it owns the updater (see the note on g++ 12 in core/runtime.h).
  auto ask_feed = [updater] { return updater->check(); };
  auto answer = co_await core::runtime_for(app).blocking(std::move(ask_feed));
  if (auto record = update_state(app).record.lock()) record->last_check_at_ms = now_ms(app);

  if (!answer) {
    set_update_status(app, status::offline, offline_text);
    co_return std::nullopt;
  }
  auto verdict = *answer ? judge_offer(channel, **answer) : OfferVerdict::NotNewer;
  const auto installed = installed_version(app);
  if (verdict == OfferVerdict::Accept && installed && !is_newer_than(**answer, *installed)) {
    verdict = OfferVerdict::NotNewer;
  }
  if (verdict == OfferVerdict::NotNewer) {
    end_without_outcome(app, status::up_to_date,
                        installed ? std::optional<std::string_view>(installed_next_start_text) : std::nullopt);
    co_return std::nullopt;
  }
  if (verdict == OfferVerdict::BreaksRule) {
    set_update_status(app, status::error, channel_rule_text);
    co_return std::nullopt;
  }
  if (const auto failed = held_back_install(app);
      cause == CheckCause::Automatic && failed && !is_newer_than(**answer, failed->version)) {
    end_without_outcome(app, status::error, failed->text);
    co_return std::nullopt;
  }
  if (engine::assistance_in_progress(app)) {
    set_update_status(app, status::waiting_assistance, waiting_assistance_text);
    co_return std::nullopt;
  }

  set_update_status(app, status::downloading, std::nullopt);
  platform::UpdateOffer offer = std::move(**answer);
  auto limit = std::make_shared<SizeLimit>();
  platform::DownloadOptions options;
  options.timeout = channel.download_timeout;
  options.on_progress = [limit](std::uint64_t piece, std::optional<std::uint64_t> announced) {
    return limit->accept(piece, announced);
  };
  options.stop = scope.stop_token();
  // A download takes seconds to minutes: a long job, so it holds no thread short calls need.
  auto download = [updater, offer, options] { return updater->download(offer, options); };
  auto archive = co_await core::runtime_for(app).long_job(std::move(download));
  if (!archive || archive->size() > max_archive_bytes) {
    set_update_status(app, status::error, download_refused_text);
    co_return std::nullopt;
  }

  {
    auto record = update_state(app).record.lock();
    if (!record) co_return std::string(updates_unavailable_text);
    record->version = offer.version;
    record->status = std::string(status::ready);
    record->error.reset();
    record->pending_update =
        PendingUpdate{offer.version, offer.download_url, offer.signature, offer.release, std::move(*archive)};
  }
  co_await journal(app, "UPDATE_READY", "AUTOMATIC");
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<UpdateSnapshot, std::string>> check_for_update(const core::App& app, CheckCause cause) {
  auto flag = CheckFlag::take(update_state(app));
  if (!flag) co_return update_snapshot(app);
  CheckScope scope(app, std::move(*flag));
  if (cause == CheckCause::User) {
    if (auto record = update_state(app).record.lock()) record->failed_install.reset();
  }
  set_update_status(app, status::checking, std::nullopt);

  if (auto refused = co_await run_check(app, scope, cause)) co_return std::unexpected(std::move(*refused));

  const auto ended = update_snapshot(app);
  if (!ended) co_return std::unexpected(ended.error());
  co_await journal(app, "UPDATE_CHECK", ended->status == status::offline ? "RETRY" : "CHECKED");
  co_return update_snapshot(app);
}

}  // namespace velmo::updates
