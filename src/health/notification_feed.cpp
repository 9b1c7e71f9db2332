/*
 * Polls the account's notification list, turns unread items into local notices and reports locally
 * read ones back. The loop calls tick at a fixed pace and poll_once when a tick says a poll is
 * due. Each poll sets the next wait from its outcome and remembers the connection state, which
 * tick compares with the live one. Requests are awaited without the centre's lock, so the
 * signed-in user is checked again after each one. Work that saves the centre runs on the blocking
 * runtime.
 */
#include "health/notification_feed.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "auth/auth_snapshot.h"
#include "auth/resource_proxy.h"
#include "core/arguments.h"
#include "core/diagnostics.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "health/health_state.h"
#include "health/notices.h"
#include "health/notification_center.h"
#include "health/status_bar_handlers.h"

namespace velmo::health {
namespace {

constexpr std::size_t most_items = 50;
constexpr std::size_t id_max_bytes = 100;

bool is_text_member(const Json& item, std::string_view name) {
  const Json* value = core::find_member(item, name);
  return value != nullptr && value->is_string();
}

// The item must carry readAt with a null value; an item without that member counts as not unread.
// Passing this check also guarantees the string members that post_feed_items reads by reference.
bool is_unread_item(const Json& item) {
  if (!item.is_object()) return false;
  const Json* read_at = core::find_member(item, "readAt");
  if (read_at == nullptr || !read_at->is_null()) return false;
  for (const std::string_view name : {"id", "title", "message", "section", "type"}) {
    if (!is_text_member(item, name)) return false;
  }
  const auto& id = item["id"].get_ref<const std::string&>();
  return !id.empty() && id.size() <= id_max_bytes;
}

// 45 s after an answer; 45 × 2^min(failures, 4) s after an error, in 5-second ticks.
std::uint32_t ticks_after(bool answered, std::uint32_t failures) {
  if (answered) return 9;
  // In ticks of 5 s: one failure gives 9 << 1 = 18 ticks (90 s), and four or more give 9 << 4 =
  // 144 ticks (12 minutes).
  return 9u << std::min<std::uint32_t>(failures, 4);
}

}  // namespace

// The hooks capture app by reference, so it must outlive them and any feed that holds them.
FeedHooks feed_hooks(const core::App& app) {
  FeedHooks hooks;
  hooks.current_user = [&app] { return current_user_id(app); };
  hooks.request = [&app](std::string_view key, std::optional<Json> body) {
    return auth::desktop_api_request(app, key, std::move(body));
  };
  hooks.connected = [&app] {
    const auto snapshot = auth::auth_snapshot(app);
    return snapshot && snapshot->connected;
  };
  hooks.refresh_tooltip = [&app] { refresh_tray_tooltip(app); };
  return hooks;
}

void post_feed_items(const core::App& app, const Json& answer) {
  const Json* list = core::find_member(answer, "notifications");
  // An oversized list is refused whole, not cut: 51 elements post nothing.
  if (list == nullptr || !list->is_array() || list->empty() || list->size() > most_items) return;
  for (auto item = list->rbegin(); item != list->rend(); ++item) {
    if (!is_unread_item(*item)) continue;
    const std::string id = (*item)["id"].get<std::string>();
    // The spec holds views into the answer, which must therefore stay alive until post_notice
    // returns.
    const NoticeSpec spec{
        (*item)["title"].get_ref<const std::string&>(), (*item)["message"].get_ref<const std::string&>(),
        (*item)["section"].get_ref<const std::string&>(), (*item)["type"].get_ref<const std::string&>()};
    // An unread item comes back on every poll; its id-based key and the seven-day cooldown keep it
    // from being posted each time. With ids capped at 100 bytes the key reaches at most 108,
    // within the centre's 160-byte limit.
    post_notice(app, spec, "backend:" + id, feed_notice_cooldown_seconds, id);
  }
}

asio::awaitable<void> NotificationFeed::poll_once() {
  // Taken before the request so that the answer can be matched to the user it was asked for. With
  // nobody signed in the request still goes out, but its answer is not posted.
  const std::optional<std::string> poll_user = hooks_.current_user();
  const auto outcome = co_await hooks_.request("notifications", std::nullopt);
  if (!outcome) {
    // Stops at the maximum, because wrapping to zero would shorten the wait again.
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  } else if (poll_user && hooks_.current_user() == poll_user) {
    // (A sign-out or another user meanwhile: the answer is not theirs to post.) Posting
    // saves the notices file: off the workers.
    auto post = [this, &outcome] { post_feed_items(app_, *outcome); };
    // The job refers to outcome in this coroutine's frame, which stays alive because the job is
    // awaited here.
    co_await core::runtime_for(app_).blocking(std::move(post));
    failures_ = 0;
  }
  // Runs even when the list request failed, since read marks do not depend on its answer.
  if (poll_user) co_await sync_read_marks(*poll_user);
  core::record_diagnostic(app_, "NOTIFICATION_POLL", outcome ? "OK" : "RETRY");
  hooks_.refresh_tooltip();
  connected_ = hooks_.connected();
  ticks_ = 0;
  tick_limit_ = ticks_after(outcome.has_value(), failures_);
}

// Collects the ids under the lock, then releases it before the first request, so the centre is not
// locked while the network is awaited.
asio::awaitable<void> NotificationFeed::sync_read_marks(const std::string& user) {
  std::vector<std::string> ids;
  {
    auto center = health_state(app_).center.lock();
    if (!center) co_return;
    for (const Notice& notice : center->entries) {
      if (notice.read && !notice.read_synced && notice.owner_user_id == user && notice.backend_id) {
        ids.push_back(*notice.backend_id);
      }
    }
  }
  for (const std::string& id : ids) {
    // The remaining ids belong to the previous user, so a change of user ends the whole pass.
    if (hooks_.current_user() != user) co_return;
    Json mark_body = Json::object();
    mark_body["notificationId"] = id;
    const auto reported = co_await hooks_.request("notifications-read", std::move(mark_body));
    if (!reported) continue;  // sent again after the next poll
    if (hooks_.current_user() != user) continue;
    auto mark = [this, &id] {
      auto center = health_state(app_).center.lock();
      if (!center) return;
      // The centre was unlocked during the request and its entries may have changed, so the notice
      // is searched for again by id.
      for (Notice& notice : center->entries) {
        if (notice.backend_id == id) notice.read_synced = true;
      }
      (void)save_notification_center(app_, *center);  // the mark stays in memory either way
    };
    co_await core::runtime_for(app_).blocking(std::move(mark));
  }
}

// A connection that has come back cuts a long wait short: even with a limit of 144 ticks, the next
// tick asks for a poll. connected_ is left for poll_once to update, and the live state is queried
// only while connected_ is false.
bool NotificationFeed::tick() {
  ++ticks_;
  if (!connected_ && hooks_.connected()) {
    failures_ = 0;
    return true;
  }
  return ticks_ >= tick_limit_;
}

void start_notification_poll_loop(const core::App& app) {
  // A poll at once, then a tick every feed_tick; a tick that says so brings the next poll.
  auto feed = std::make_shared<NotificationFeed>(app, feed_hooks(app));
  // Held by pointer so that the non-mutable lambda can clear it and copies of the lambda share one
  // flag.
  auto first = std::make_shared<bool>(true);
  core::start_loop(app, [feed, first]() -> asio::awaitable<core::LoopNext> {
    // The first run short-circuits past tick, so it polls without counting a tick.
    if (std::exchange(*first, false) || feed->tick()) co_await feed->poll_once();
    co_return core::LoopNext::after(feed_tick);
  });
}

}  // namespace velmo::health
