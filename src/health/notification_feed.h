// The provider's notification feed: a poll every 45 seconds (longer after failures) of the
// signed-in user's list, whose unread items become provider notices (oldest first, so the
// list's first item ends on top), then the notices opened here since are reported read.
// Written as a step (`NotificationFeed::poll_once`, `tick`) driven by a thin loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "core/app.h"

namespace velmo::health {

inline constexpr std::chrono::milliseconds feed_tick{5'000};
inline constexpr std::uint64_t feed_notice_cooldown_seconds = 604'800;

struct FeedHooks {
  std::function<std::optional<std::string>()> current_user;
  // The desktop API by route key ("notifications", "notifications-read").
  std::function<asio::awaitable<std::expected<Json, std::string>>(std::string_view key, std::optional<Json> body)>
      request;
  // Whether the account snapshot says connected (false when it cannot be read).
  std::function<bool()> connected;
  std::function<void()> refresh_tooltip;
};

FeedHooks feed_hooks(const core::App& app);

// Posts the unread items of a list answer, last element first. An answer that is not an
// object with "notifications" holding 1 to 50 elements posts nothing.
void post_feed_items(const core::App& app, const Json& answer);

class NotificationFeed {
 public:
  NotificationFeed(const core::App& app, FeedHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

  // One poll: the list, its items, the read-state report, the record, the tooltip, the
  // account's connection. Starts the wait afresh.
  asio::awaitable<void> poll_once();
  // One 5-second tick of the wait; true when the next poll is due now.
  bool tick();

  std::uint32_t failures() const { return failures_; }
  std::uint32_t tick_limit() const { return tick_limit_; }
  bool connected() const { return connected_; }

 private:
  asio::awaitable<void> sync_read_marks(const std::string& user);

  const core::App& app_;
  FeedHooks hooks_;
  std::uint32_t failures_ = 0;
  bool connected_ = false;
  std::uint32_t ticks_ = 0;
  std::uint32_t tick_limit_ = 9;
};

// Starts the loop once on the App's runtime (the set-up hook's step): a poll at once, then
// after each wait, for ever.
void start_notification_poll_loop(const core::App& app);

}  // namespace velmo::health
