/*
 * Obtains an entry address for a portal path and uses it to reload the view. The request coroutine
 * posts the path, then checks the answer against the built-in origin before anyone may load it.
 * Reconnecting takes the path that the last accepted opening stored, requests a new address for
 * it, and navigates the existing view on the main thread.
 */
#include "web_view/portal_entry.h"

#include <optional>
#include <utility>

#include "auth/resource_proxy.h"
#include "common/failure.h"
#include "web_view/portal_view.h"
#include "common/url.h"
#include "web_view/main_thread_call.h"
#include "web_view/portal_address.h"
#include "web_view/web_view_state.h"
#include "web_view/web_view_texts.h"

namespace velmo::web_view {
namespace {

constexpr std::string_view web_session_key = "web-session";

}  // namespace

std::expected<std::string, std::string> read_entry_address(const Json& answer, std::string_view origin) {
  const auto member = answer.is_object() ? answer.find("url") : answer.end();
  if (!answer.is_object() || member == answer.end() || !member->is_string()) return Failure(page_unavailable_text);
  const std::string& text = member->get_ref<const std::string&>();
  const auto url = parse_url(text);
  if (!url) return Failure(page_unavailable_text);
  // An address that parses but points elsewhere gets its own text; a missing, non-text or
  // unparsable one counts as an unavailable page.
  if (!has_portal_origin(text, origin) || url->path != entry_path) return Failure(entry_address_incorrect_text);
  return text;
}

asio::awaitable<std::expected<std::string, std::string>> request_portal_entry(const core::App& app, std::string path) {
  // Read before the request, so an invalid origin ends the call without contacting the API.
  const auto origin = portal_origin();
  if (!origin) co_return Failure(origin.error());
  const std::string_view key = web_session_key;
  Json body = {{"next", std::move(path)}};
  auto answer = co_await auth::desktop_api_request(app, key, std::move(body));
  if (!answer) co_return Failure(std::move(answer.error()));
  co_return read_entry_address(*answer, *origin);
}

asio::awaitable<core::CommandAnswer> dudadu_web_reconnect(const core::CommandContext& context) {
  const core::App& app = context.app;
  std::optional<std::string> path;
  {
    // The path is copied out and the lock released with this block, before the coroutine suspends.
    auto record = web_view_state(app).lock();
    if (!record) co_return Failure(view_unavailable_text);
    path = record->last_path;
  }
  if (!path) co_return Failure(no_page_to_reopen_text);
  auto url = co_await request_portal_entry(app, std::move(*path));
  if (!url) co_return Failure(std::move(url.error()));
  // Empty means the view is gone, false that it refused the address; the two get different texts
  // below.
  auto load = [url = std::move(*url)](platform::WebViewHost& host) -> std::optional<bool> {
    if (!host.child_exists(web_view::portal_view_label)) return std::nullopt;
    return host.navigate_child(web_view::portal_view_label, url).has_value();
  };
  const auto loaded = co_await on_main_thread(app, std::move(load));
  if (!loaded || !*loaded) co_return Failure(view_unavailable_text);
  if (!**loaded) co_return Failure(page_unavailable_text);
  co_return Json(nullptr);
}

}  // namespace velmo::web_view
