/*
 * Plays a web view host in memory: windows and child views are records found by label, the _impl
 * methods change or read them, and request_close, deliver_command and the play_ methods act as a
 * user or a page would. The records, handlers and logs are reached under mutex_. Event, navigation
 * and command handlers are copied out under that lock and called after its release, so that they
 * can call back into the host.
 */
#include "platform/fake/fake_web_view.h"

#include <algorithm>

namespace velmo::platform {

// Two layers: an empty optional means no answer yet, and the expected inside tells a result from a
// refusal.
std::optional<std::expected<Json, std::string>> FakeWebViewHost::CallOutcome::answer() const {
  std::lock_guard lock(state_->mutex);
  return state_->answer;
}

std::optional<std::expected<Json, std::string>> FakeWebViewHost::CallOutcome::wait(
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested before sleeping, so an answer that is already there returns at once;
  // after the limit the optional is still empty.
  state_->changed.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
  return state_->answer;
}

// Counts every use of the responder, including those whose answer was dropped, so a test can
// notice a command answered twice.
int FakeWebViewHost::CallOutcome::answer_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

FakeWebViewHost::FakeWebViewHost(MainThread& main, WebViewInputs inputs)
    : WebViewHost(main), inputs_(std::move(inputs)) {}

// A command that deliver_command is already handing over keeps the handler it copied; the next one
// gets the new handler.
void FakeWebViewHost::set_command_handler(CommandHandler handler) {
  std::lock_guard hold(mutex_);
  command_handler_ = std::move(handler);
}

void FakeWebViewHost::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard hold(mutex_);
  window_event_handler_ = std::move(handler);
}

void FakeWebViewHost::set_user_agent(UserAgentOptions options) {
  std::lock_guard hold(mutex_);
  user_agent_ = std::move(options);
}

UserAgentOptions FakeWebViewHost::user_agent() const {
  std::lock_guard hold(mutex_);
  return user_agent_;
}

// Returns a copy, so that the caller can invoke it without holding the lock.
WindowEventHandler FakeWebViewHost::shared_window_handler() const {
  std::lock_guard hold(mutex_);
  return window_event_handler_;
}

// There is no loop here: the configured windows are made first so that on_ready finds them, then
// the call returns. If on_ready leads to a quit with code 3, the answer is 3; with no quit it is
// 0.
int FakeWebViewHost::run_impl(std::function<void()> on_ready) {
  for (const auto& configured : inputs_.windows) (void)create_window(configured);
  if (on_ready) on_ready();
  return quit_code().value_or(0);
}

void FakeWebViewHost::quit_impl(int code) {
  std::lock_guard hold(mutex_);
  // Only the code is kept, a later one replacing it; the windows stay as they are.
  quit_code_ = code;
}

// Finds the window and applies `change` to its record, or answers the no-window error. `change`
// runs with the lock held, so it should work on the record alone and call no method that takes the
// lock.
template <class Change>
WebViewResult<> FakeWebViewHost::change_window(std::string_view label, Change change) {
  std::lock_guard hold(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return change(it->second);
}

template <class Change>
WebViewResult<> FakeWebViewHost::change_child(std::string_view label, Change change) {
  std::lock_guard hold(mutex_);
  const auto it = children_.find(label);
  if (it == children_.end()) return no_view(label);
  // Checked after the lookup: an unknown label gives the no-view error even when failures are
  // switched on. The record is left unchanged.
  if (fail_child_changes) return web_view_error(WebViewError::Kind::Failed, *fail_child_changes);
  return change(it->second);
}

WebViewResult<> FakeWebViewHost::create_window_impl(WindowSettings settings) {
  // A forced failure comes before anything is recorded, so the window is missing from both the map
  // and made_windows.
  if (fail_create) return web_view_error(WebViewError::Kind::Failed, *fail_create);
  std::lock_guard hold(mutex_);
  if (windows_.contains(settings.label)) {
    return web_view_error(WebViewError::Kind::Invalid, "window " + settings.label + " exists already");
  }
  // The live state starts from the settings and then changes on its own, while the window's
  // settings keep what was asked for at creation.
  FakeWindow window;
  window.visible = settings.visible;
  window.size = settings.size;
  window.position = settings.position;
  window.always_on_top = settings.always_on_top;
  // Copied before the settings are moved away, because the map key and the log below still need
  // it.
  const std::string label = settings.label;
  window.settings = std::move(settings);
  windows_.emplace(label, std::move(window));
  // Closing a window does not take it off this list, so one made, closed and made again appears
  // twice.
  made_windows_.push_back(label);
  return {};
}

bool FakeWebViewHost::exists(std::string_view label) const {
  std::lock_guard hold(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> FakeWebViewHost::window_labels() const {
  std::lock_guard hold(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

// Missing means no such window. Takes needs both a local page and the right to call the listen
// command; a window failing either one gets TakesNone.
WebViewHost::EventTarget FakeWebViewHost::event_target(std::string_view label) const {
  bool local = false;
  {
    std::lock_guard hold(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return EventTarget::Missing;
    local = is_local_page_url(it->second.settings.url);
  }
  // Asked after the lock is released, as may_call is supplied from outside. Without a may_call, no
  // window listens.
  const bool listens = inputs_.may_call && inputs_.may_call(label, PageOrigin::Local, kListenCommand);
  return local && listens ? EventTarget::Takes : EventTarget::TakesNone;
}

// The pointer leads to the live record and is used without the lock, so it must not be kept past
// the removal of that window.
const FakeWebViewHost::FakeWindow* FakeWebViewHost::window(std::string_view label) const {
  std::lock_guard hold(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

const FakeWebViewHost::FakeChildView* FakeWebViewHost::child(std::string_view label) const {
  std::lock_guard hold(mutex_);
  const auto it = children_.find(label);
  return it == children_.end() ? nullptr : &it->second;
}

WebViewResult<> FakeWebViewHost::show_impl(std::string_view label) {
  return change_window(label, [&](FakeWindow& window) -> WebViewResult<> {
    // Reached only when the window exists; the failure leaves its visibility as it was.
    if (fail_show) return web_view_error(WebViewError::Kind::Failed, *fail_show);
    window.visible = true;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::hide_impl(std::string_view label) {
  return change_window(label, [](FakeWindow& window) -> WebViewResult<> {
    window.visible = false;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::close_impl(std::string_view label) {
  if (!exists(label)) return no_window(label);
  // The result is dropped: closing succeeds as a request even when a handler prevents it and the
  // window stays.
  request_close(label);
  return {};
}

// Both handlers receive the same event object, the shared one first, so a close_prevented set by
// either reaches request_close and the window's own handler can see what the shared one decided.
void FakeWebViewHost::deliver_event(WindowEvent& event, const WindowEventHandler& own) {
  if (const WindowEventHandler shared = shared_window_handler()) shared(event);
  if (own) own(event);
}

// Plays the close button: asks the handlers first and removes the window only if none prevented
// it. True means that this call went on to remove it.
bool FakeWebViewHost::request_close(std::string_view label) {
  WindowEventHandler own;
  {
    std::lock_guard hold(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    // Copied, since the handlers run without the lock and the record may be gone before they end.
    own = it->second.settings.on_event;
  }
  WindowEvent request{WindowEventKind::CloseRequested, std::string(label)};
  deliver_event(request, own);
  // A handler may have destroyed the window itself during the event; the second test then ends the
  // call here, with Destroyed already delivered.
  if (request.close_prevented || !exists(label)) return false;
  remove_window(label);
  return true;
}

// No CloseRequested is sent, so handlers cannot prevent this; they still get Destroyed.
WebViewResult<> FakeWebViewHost::destroy_impl(std::string_view label) {
  if (!exists(label)) return no_window(label);
  remove_window(label);
  return {};
}

// Common end of closing and destroying: erases the window and its child views in one locked step,
// then tells the handlers.
void FakeWebViewHost::remove_window(std::string_view label) {
  WindowEventHandler own;
  std::string name;
  {
    std::lock_guard hold(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    own = it->second.settings.on_event;
    // An owned copy of the key, needed for the event after the entry is erased.
    name = it->first;
    // Child views go with their window.
    std::erase_if(children_, [&](const auto& entry) { return entry.second.settings.parent == name; });
    windows_.erase(it);
  }
  // Sent after the erase and outside the lock, so a handler that asks whether the window exists
  // gets false and can make a new one under the same label.
  WindowEvent destroyed{WindowEventKind::Destroyed, name};
  deliver_event(destroyed, own);
}

WebViewResult<> FakeWebViewHost::focus_impl(std::string_view label) {
  std::lock_guard hold(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  // Clearing all the flags first leaves exactly one window focused. An unknown label has returned
  // before this, so the former focus stays.
  for (auto& [other, entry] : windows_) entry.focused = false;
  it->second.focused = true;
  return {};
}

WebViewResult<> FakeWebViewHost::unminimize_impl(std::string_view label) {
  return change_window(label, [](FakeWindow& window) -> WebViewResult<> {
    window.minimized = false;
    return {};
  });
}

WebViewResult<bool> FakeWebViewHost::is_visible(std::string_view label) const {
  std::lock_guard hold(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return it->second.visible;
}

// Minimizes as the user would; an unknown label is ignored.
void FakeWebViewHost::play_minimize(std::string_view label) {
  (void)change_window(label, [](FakeWindow& window) -> WebViewResult<> {
    window.minimized = true;
    return {};
  });
}

WebViewResult<bool> FakeWebViewHost::is_minimized(std::string_view label) const {
  std::lock_guard hold(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  return it->second.minimized;
}

WebViewResult<> FakeWebViewHost::set_always_on_top_impl(std::string_view label, bool on) {
  return change_window(label, [&](FakeWindow& window) -> WebViewResult<> {
    window.always_on_top = on;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::set_ignore_cursor_events_impl(std::string_view label, bool ignore) {
  return change_window(label, [&](FakeWindow& window) -> WebViewResult<> {
    window.ignore_cursor_events = ignore;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::request_user_attention_impl(std::string_view label) {
  return change_window(label, [](FakeWindow& window) -> WebViewResult<> {
    // Stays set until clear_user_attention_impl; focusing the window does not reset it.
    window.attention_requested = true;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::clear_user_attention_impl(std::string_view label) {
  return change_window(label, [](FakeWindow& window) -> WebViewResult<> {
    window.attention_requested = false;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::set_position_impl(std::string_view label, LogicalPosition position) {
  return change_window(label, [&](FakeWindow& window) -> WebViewResult<> {
    window.position = position;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::set_size_impl(std::string_view label, LogicalSize size) {
  return change_window(label, [&](FakeWindow& window) -> WebViewResult<> {
    window.size = size;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::set_physical_position_impl(std::string_view label, PhysicalPosition position) {
  return change_window(label, [&](FakeWindow& window) -> WebViewResult<> {
    // Kept apart from the logical position, with no conversion: on a monitor of scale 2, a
    // physical x of 200 does not turn window.position.x into 100.
    window.physical_position = position;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::set_physical_size_impl(std::string_view label, PhysicalSize size) {
  return change_window(label, [&](FakeWindow& window) -> WebViewResult<> {
    window.physical_size = size;
    return {};
  });
}

WebViewResult<double> FakeWebViewHost::scale_factor_impl(std::string_view label) const {
  if (!exists(label)) return no_window(label);
  // The first monitor counts for every window, wherever it was placed; an empty list gives 1.0.
  return monitors.empty() ? 1.0 : monitors.front().scale_factor;
}

WebViewResult<std::vector<Monitor>> FakeWebViewHost::available_monitors_impl(std::string_view label) const {
  if (!exists(label)) return no_window(label);
  return monitors;
}

WebViewResult<std::optional<Monitor>> FakeWebViewHost::current_monitor_impl(std::string_view label) const {
  if (!exists(label)) return no_window(label);
  // Having no monitor is a success with an empty optional, unlike the error for an unknown window.
  if (monitors.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitors.front()};
}

double FakeWebViewHost::content_top_inset(std::string_view) const { return 0; }

WebViewResult<> FakeWebViewHost::create_child_view_impl(ChildViewSettings settings) {
  if (fail_create) return web_view_error(WebViewError::Kind::Failed, *fail_create);
  std::lock_guard hold(mutex_);
  // The parent must exist first, since remove_window finds the children to drop by this label.
  // Only other child views are checked for a duplicate, so a window may bear the same label.
  if (!windows_.contains(settings.parent)) return no_window(settings.parent);
  if (children_.contains(settings.label)) {
    return web_view_error(WebViewError::Kind::Invalid, "view " + settings.label + " exists already");
  }
  const std::string label = settings.label;
  children_.emplace(label, FakeChildView{std::move(settings)});
  return {};
}

bool FakeWebViewHost::child_exists(std::string_view label) const {
  std::lock_guard hold(mutex_);
  return children_.contains(label);
}

WebViewResult<> FakeWebViewHost::set_child_bounds_impl(std::string_view label, ViewRect bounds) {
  return change_child(label, [&](FakeChildView& view) -> WebViewResult<> {
    // Overwrites the creation settings, so for a child view they hold the current bounds.
    view.settings.bounds = bounds;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::show_child_impl(std::string_view label) {
  return change_child(label, [](FakeChildView& view) -> WebViewResult<> {
    view.visible = true;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::hide_child_impl(std::string_view label) {
  return change_child(label, [](FakeChildView& view) -> WebViewResult<> {
    view.visible = false;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::navigate_child_impl(std::string_view label, std::string_view url) {
  return change_child(label, [&](FakeChildView& view) -> WebViewResult<> {
    // Only noted, in order: neither the navigation policy nor the load handler is called.
    // play_navigation and play_page_load do that.
    view.navigations.emplace_back(url);
    return {};
  });
}

WebViewResult<> FakeWebViewHost::reload_child_impl(std::string_view label) {
  return change_child(label, [](FakeChildView& view) -> WebViewResult<> {
    ++view.reloads;
    return {};
  });
}

WebViewResult<> FakeWebViewHost::evaluate_in_child_impl(std::string_view label, std::string_view script) {
  return change_child(label, [&](FakeChildView& view) -> WebViewResult<> {
    // Kept as text for the test to read; nothing is executed.
    view.scripts.emplace_back(script);
    return {};
  });
}

// Erases the entry itself instead of going through change_child, so fail_child_changes does not
// make closing fail.
WebViewResult<> FakeWebViewHost::close_child_impl(std::string_view label) {
  std::lock_guard hold(mutex_);
  const auto it = children_.find(label);
  if (it == children_.end()) return no_view(label);
  children_.erase(it);
  return {};
}

WebViewResult<> FakeWebViewHost::emit_impl(std::string_view event, const Json& payload, const EmitTargets& targets) {
  // Kept at once, from whatever thread: the record is what a page would have received.
  std::lock_guard lock(mutex_);
  // The target labels are kept as given, without looking whether such windows exist.
  emitted_.push_back(EmittedEvent{std::string(event), payload, targets.labels});
  return {};
}

std::vector<FakeWebViewHost::EmittedEvent> FakeWebViewHost::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::string> FakeWebViewHost::made_windows() const {
  std::lock_guard hold(mutex_);
  return made_windows_;
}

std::vector<std::string> FakeWebViewHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::optional<int> FakeWebViewHost::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

// Plays a page calling a command: access is checked first, then the listen, unlisten and open-url
// commands are answered here, and the rest goes to the command handler. The outcome shares its
// state with the responder, so a handler can answer after this has returned, and wait then picks
// the answer up.
FakeWebViewHost::CallOutcome FakeWebViewHost::deliver_command(std::string_view label, std::string_view name, Json args,
                                                              PageOrigin origin) {
  CallOutcome outcome;
  auto state = outcome.state_;
  Responder responder = [state](std::expected<Json, std::string> answer) {
    std::lock_guard lock(state->mutex);
    // Counted before the early return, so that repeated answers show in answer_count though the
    // first one stands.
    ++state->answers;
    if (state->answer) return;  // one answer only
    state->answer = std::move(answer);
    state->changed.notify_all();
  };
  bool local_caller = false;
  {
    std::lock_guard hold(mutex_);
    const auto it = windows_.find(label);
    // An unknown label counts as not local, and so does a child view's label unless a window bears
    // it too.
    local_caller = it != windows_.end() && is_local_page_url(it->second.settings.url);
  }
  // A server page (portal, sign-in) has no channel at all; the call cannot even be made.
  if (!local_caller || origin != PageOrigin::Local || !inputs_.may_call || !inputs_.may_call(label, origin, name)) {
    responder(std::unexpected(acl_refusal(name)));
    return outcome;
  }
  if (name == kListenCommand || name == kUnlistenCommand) {
    // Answered at once with null; no subscription is stored and the command handler does not see
    // the call.
    responder(Json(nullptr));
    return outcome;
  }
  if (name == kOpenUrlCommand) {
    // A missing url, or one such as 5 that is not a string, becomes an empty text that still has
    // to pass may_open_url.
    const std::string url = args.is_object() && args.contains("url") && args["url"].is_string()
                                ? args["url"].get<std::string>()
                                : std::string();
    // With no rule set, every address is refused.
    if (!inputs_.may_open_url || !inputs_.may_open_url(label, url)) {
      responder(std::unexpected("Not allowed to open url " + quoted_prefix(url)));
      return outcome;
    }
    {
      std::lock_guard hold(mutex_);
      // Only addresses that passed the rule are listed, and no browser is started.
      opened_urls_.push_back(url);
    }
    responder(Json(nullptr));
    return outcome;
  }
  // Handlers can count on an object: null or [1, 2] reaches them as {}.
  if (!args.is_object()) args = Json::object();
  CommandHandler handler;
  {
    std::lock_guard hold(mutex_);
    handler = command_handler_;
  }
  // The call gets a copy of the responder, which leaves this one usable for the refusal below.
  CommandCall call{std::string(name), std::move(args), std::string(label), responder};
  // A handler that returns false declares the command unknown, and so does the lack of a handler.
  // If it had answered before returning false, that answer stands and the refusal only raises the
  // count.
  if (!handler || !handler(std::move(call))) responder(std::unexpected(unknown_command_refusal(name)));
  return outcome;
}

// Tells whether the view would be let go to `url`; nothing is recorded or loaded.
bool FakeWebViewHost::play_navigation(std::string_view view_label, const std::string& url, bool main_frame) {
  NavigationPolicy policy;
  bool local_window = false;
  {
    std::lock_guard hold(mutex_);
    // Child views are searched first, so a child wins over a window with the same label.
    if (const auto child = children_.find(view_label); child != children_.end()) {
      const auto& settings = child->second.settings;
      // A sub-frame without a policy of its own falls under on_navigation, as the main frame does.
      policy =
          !main_frame && settings.on_sub_frame_navigation ? settings.on_sub_frame_navigation : settings.on_navigation;
    } else if (const auto window = windows_.find(view_label); window != windows_.end()) {
      local_window = is_local_page_url(window->second.settings.url);
      policy = window->second.settings.on_navigation;
    } else {
      return false;
    }
  }
  // A window showing a local page may only go to local pages; its on_navigation is not asked.
  if (local_window) return is_local_page_url(url);
  // Without a policy every address is allowed.
  return !policy || policy(url);
}

// Calls the load handler of the view on the calling thread; an unknown label or a view without a
// handler does nothing.
void FakeWebViewHost::play_page_load(std::string_view view_label, const std::string& url, PageLoadKind kind) {
  PageLoadHandler handler;
  {
    std::lock_guard hold(mutex_);
    if (const auto child = children_.find(view_label); child != children_.end()) {
      handler = child->second.settings.on_page_load;
    } else if (const auto window = windows_.find(view_label); window != windows_.end()) {
      handler = window->second.settings.on_page_load;
    }
  }
  if (handler) handler(url, kind);
}

void FakeWebViewHost::play_new_window(std::string_view view_label, const std::string& url) {
  NewWindowHandler handler;
  {
    std::lock_guard hold(mutex_);
    if (const auto child = children_.find(view_label); child != children_.end()) {
      handler = child->second.settings.on_new_window;
    } else if (const auto window = windows_.find(view_label); window != windows_.end()) {
      handler = window->second.settings.on_new_window;
    }
  }
  // Only the handler is told: no window is made here, so any new one comes from what the handler
  // does.
  if (handler) handler(url);
}

}  // namespace velmo::platform
