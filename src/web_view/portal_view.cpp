/*
 * Runs the commands that open, place, hide, show and script the portal view, and closes it when
 * the desktop session ends. Opening checks the path and bounds, records the path, then picks an
 * address: the portal page itself when the view exists and the portal is signed in, otherwise an
 * entry address from the API. An existing view is then moved, navigated and shown, while a missing
 * one is created with the navigation handlers attached. Opening and closing post their work to the
 * main thread; the other commands call the host directly and so depend on being run there.
 */
#include "web_view/portal_view.h"

#include <array>
#include <cmath>
#include <utility>

#include "common/failure.h"
#include "common/url.h"
#include "core/arguments.h"
#include "core/main_window.h"
#include "core/watchdog.h"
#include "web_view/main_thread_call.h"
#include "web_view/navigation_policy.h"
#include "web_view/portal_address.h"
#include "web_view/portal_entry.h"
#include "web_view/web_view_state.h"
#include "web_view/web_view_texts.h"

namespace velmo::web_view {
namespace {

// The page sends only a name; the script that runs is the fixed text stored beside it, so no text
// from the page is ever evaluated.
struct Action {
  std::string_view name;
  std::string_view script;
};
// In the theme scripts the storage write comes first inside the try: where storage throws, the
// catch swallows the error and the page's theme attribute stays as it was.
constexpr std::array<Action, 5> actions = {{
    {"back", "history.back()"},
    {"forward", "history.forward()"},
    {"reload", "location.reload()"},
    {"theme-dark",
     "try{localStorage.setItem('velmo-theme','dark');document.documentElement.dataset.velmoTheme='dark'}catch(e){}"},
    {"theme-light",
     "try{localStorage.setItem('velmo-theme','light');document.documentElement.dataset.velmoTheme='light'}catch(e){}"},
}};

// Zero passes and so does 99,999.5, but 100,000 does not; the finite test also keeps out NaN and
// infinity.
bool number_valid(double value) { return std::isfinite(value) && value >= 0 && value < bounds_limit; }

// Only the top edge moves: y 40 with an inset of 28 gives 68, and the height is not reduced to
// make up for it.
platform::ViewRect view_rect(const Bounds& bounds, double inset) {
  return {bounds.x, bounds.y + inset, bounds.width, bounds.height};
}

platform::WebViewHost* find_host(const core::App& app) { return app.find<platform::WebViewHost>(); }

// The view exists: place it, load `url` and show it, on the main thread.
asio::awaitable<core::CommandAnswer> reuse_view(const core::App& app, std::string url, Bounds bounds) {
  // The step owns its copies of the address and bounds, since it runs after being handed to
  // another thread. The view is shown last, so a refused placement or navigation does not bring up
  // a hidden view; a placement already made is not undone.
  auto step = [url = std::move(url), bounds](platform::WebViewHost& host) -> std::expected<void, std::string> {
    if (auto placed = place_web_view(host, web_view::portal_view_label, bounds); !placed) return placed;
    if (!host.navigate_child(web_view::portal_view_label, url)) return Failure(page_unavailable_text);
    if (!host.show_child(web_view::portal_view_label)) return Failure(page_unavailable_text);
    return {};
  };
  auto done = co_await on_main_thread(app, std::move(step));
  // Two layers of result: the outer one fails when the step gave no answer, the inner one carries
  // the text of the operation that was refused.
  if (!done) co_return Failure(page_unavailable_text);
  if (!*done) co_return Failure(std::move(done->error()));
  co_return Json(nullptr);
}

asio::awaitable<core::CommandAnswer> create_view(const core::App& app, std::string url, Bounds bounds) {
  const auto origin = portal_origin();
  if (!origin) co_return Failure(origin.error());
  platform::WebViewHost* host = find_host(app);
  // The parent window must exist before its inset is asked for and a child is made in it.
  if (host == nullptr || !host->exists(main_window_label)) co_return Failure(main_window_missing_text);
  // Set after the last early return above, so an opening refused there leaves the phase untouched.
  core::set_web_view_phase("WEB_VIEW_CREATE");
  const double inset = host->content_top_inset(main_window_label);
  // The phase names the creation until the view is made or the step is withdrawn.
  auto create = [host = app.find_shared<platform::WebViewHost>(),
                 settings = portal_view_settings(app, std::move(url), *origin, bounds, inset)]() mutable {
    // The settings are moved out, which is why the lambda is mutable and good for a single run.
    // Its shared pointer keeps the host alive until then.
    return host->create_child_view(std::move(settings)).has_value();
  };
  // No answer within the limit and a refused creation end in the same text.
  const auto created = co_await make_on_main_thread(app, main_thread_limit, "WEB_VIEW_CREATE", std::move(create));
  if (!created || !*created) co_return Failure(page_not_opened_text);
  co_return Json(nullptr);
}

}  // namespace

bool bounds_valid(const Bounds& bounds) {
  return number_valid(bounds.x) && number_valid(bounds.y) && number_valid(bounds.width) && number_valid(bounds.height);
}

// Names match exactly, case included. The returned view points into the constant table and stays
// valid for the life of the program.
std::optional<std::string_view> action_script(std::string_view action) {
  for (const auto& entry : actions) {
    if (entry.name == action) return entry.script;
  }
  return std::nullopt;
}

// The inset is read again on each call, so a placement follows the title bar as it is now and not
// as it was at creation.
std::expected<void, std::string> place_web_view(platform::WebViewHost& host, std::string_view label,
                                                const Bounds& bounds) {
  const double inset = host.content_top_inset(main_window_label);
  if (!host.set_child_bounds(label, view_rect(bounds, inset))) return Failure(placing_refused_text);
  return {};
}

// The handlers live as long as the view, well past this call: each takes its own copy of the
// origin, but app is held by reference and must outlive the view.
platform::ChildViewSettings portal_view_settings(const core::App& app, std::string url, const std::string& origin,
                                                 const Bounds& bounds, double inset) {
  platform::ChildViewSettings settings;
  settings.label = std::string(web_view::portal_view_label);
  settings.parent = std::string(main_window_label);
  settings.url = std::move(url);
  settings.bounds = view_rect(bounds, inset);
  settings.browser_arguments = std::string(core::run_time_browser_arguments);
  settings.on_navigation = [&app, origin](const std::string& target) { return on_web_navigation(app, origin, target); };
  settings.on_sub_frame_navigation = [origin](const std::string& target) {
    return on_web_sub_frame_navigation(origin, target);
  };
  settings.on_new_window = [&app, origin](const std::string& target) { on_web_new_window(app, origin, target); };
  settings.on_page_load = [&app](const std::string& target, platform::PageLoadKind kind) {
    on_web_page_load(app, target, kind);
  };
  // A portal page that did not load: the user reads why in French, not the engine's page.
  settings.load_failure_text = std::string(page_unavailable_text);
  return settings;
}

asio::awaitable<core::CommandAnswer> dudadu_web_open(const core::CommandContext& context) {
  const core::App& app = context.app;
  const core::Arguments args(context.name, context.args);
  auto path = args.text("path");
  if (!path) co_return Failure(std::move(path.error()));
  auto bounds = args.record<Bounds>("bounds", read_bounds);
  if (!bounds) co_return Failure(std::move(bounds.error()));
  // Both checks come before the record is touched, so a refused opening does not replace the path
  // that dudadu_web_reconnect would reopen.
  if (!normalize_portal_path(*path) || !bounds_valid(*bounds)) co_return Failure(page_incorrect_text);

  bool signed_in = false;
  {
    auto record = web_view_state(app).lock();
    if (!record) co_return Failure(view_unavailable_text);
    // Stored before anything is loaded, so a reconnect can retry this page even if the rest of the
    // opening fails. The lock ends with the block, before any suspension.
    record->last_path = *path;
    signed_in = record->web_signed_in;
  }
  platform::WebViewHost* host = find_host(app);
  const bool view_exists = host != nullptr && host->child_exists(web_view::portal_view_label);

  std::string url;
  // The signed-in mark alone is not enough: without a view the page is opened through an entry
  // address again.
  if (signed_in && view_exists) {
    const auto origin = portal_origin();
    if (!origin) co_return Failure(origin.error());
    // The origin has lost its trailing slash and the path begins with one, so joining them leaves
    // exactly one between host and path.
    url = *origin + *path;
    if (!parse_url(url)) co_return Failure(page_incorrect_text);
  } else {
    auto entry = co_await request_portal_entry(app, *path);
    if (!entry) co_return Failure(std::move(entry.error()));
    url = std::move(*entry);
  }
  if (view_exists) co_return co_await reuse_view(app, std::move(url), *bounds);
  co_return co_await create_view(app, std::move(url), *bounds);
}

core::CommandAnswer dudadu_web_bounds(const core::CommandContext& context) {
  auto bounds = core::Arguments(context.name, context.args).record<Bounds>("bounds", read_bounds);
  if (!bounds) return Failure(std::move(bounds.error()));
  if (!bounds_valid(*bounds)) return Failure(placement_incorrect_text);
  platform::WebViewHost* host = find_host(context.app);
  // No view is not an error here: valid bounds sent before an opening are answered with null and
  // not kept.
  if (host == nullptr || !host->child_exists(web_view::portal_view_label)) return Json(nullptr);
  if (auto placed = place_web_view(*host, web_view::portal_view_label, *bounds); !placed)
    return Failure(placed.error());
  return Json(nullptr);
}

core::CommandAnswer dudadu_web_hide(const core::CommandContext& context) {
  if (auto* host = find_host(context.app); host != nullptr && host->child_exists(web_view::portal_view_label)) {
    (void)host->hide_child(web_view::portal_view_label);  // a refused hide changes nothing for the page
  }
  return Json(nullptr);
}

core::CommandAnswer dudadu_web_show(const core::CommandContext& context) {
  if (auto* host = find_host(context.app); host != nullptr && host->child_exists(web_view::portal_view_label)) {
    (void)host->show_child(web_view::portal_view_label);  // a refused show changes nothing for the page
  }
  return Json(nullptr);
}

// The checks run in a fixed order, so with no view even an unknown action is answered with the
// view's text.
core::CommandAnswer dudadu_web_action(const core::CommandContext& context) {
  auto action = core::Arguments(context.name, context.args).text("action");
  if (!action) return Failure(std::move(action.error()));
  platform::WebViewHost* host = find_host(context.app);
  if (host == nullptr || !host->child_exists(web_view::portal_view_label)) return Failure(view_unavailable_text);
  const auto script = action_script(*action);
  if (!script) return Failure(action_incorrect_text);
  if (!host->evaluate_in_child(web_view::portal_view_label, *script)) return Failure(action_unavailable_text);
  return Json(nullptr);
}

void close_portal_view(const core::App& app) {
  // The queued step shares ownership of the host and looks for the view again when it runs, as the
  // view may have gone in between.
  auto host = app.find_shared<platform::WebViewHost>();
  if (host == nullptr) return;
  // Queued even from the main thread: the view may be closed from its own handler.
  (void)core::queue_on_main_thread(app, [host = std::move(host)] {
    if (host->child_exists(portal_view_label)) (void)host->close_child(portal_view_label);
  });
}

// Uses find, so a missing state is simply skipped. Both fields are cleared under one lock,
// released before the close is queued, and the close is requested even when the record could not
// be locked.
void forget_web_session(const core::App& app) {
  if (auto* view = app.find<WebViewState>()) {
    if (auto record = view->lock()) {
      record->last_path.reset();
      record->web_signed_in = false;
    }
  }
  close_portal_view(app);
}

}  // namespace velmo::web_view
