#include "platform/fake/fake_web_view.h"

#include "platform/configured_windows.h"

#include <algorithm>

namespace velmo::platform {
namespace {

std::unexpected<std::string> missing(std::string_view label) {
  return std::unexpected("no window " + std::string(label));
}

}  // namespace

std::optional<std::expected<Json, std::string>> FakeWebViewHost::CallOutcome::answer() const {
  std::lock_guard lock(state_->mutex);
  return state_->answer;
}

std::optional<std::expected<Json, std::string>> FakeWebViewHost::CallOutcome::wait(
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->answer.has_value(); });
  return state_->answer;
}

int FakeWebViewHost::CallOutcome::answer_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

FakeWebViewHost::FakeWebViewHost()
    : FakeWebViewHost(std::make_shared<const core::AppConfig>(core::build_app_config(core::embedded_assets()))) {}

FakeWebViewHost::FakeWebViewHost(std::shared_ptr<const core::AppConfig> config) : config_(std::move(config)) {}

void FakeWebViewHost::set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
void FakeWebViewHost::set_window_event_handler(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
}
void FakeWebViewHost::set_user_agent(UserAgentOptions options) { user_agent_ = std::move(options); }

int FakeWebViewHost::run(std::function<void()> on_ready) {
  for (const auto& configured : config_->windows) {
    (void)create_window(window_settings_for(configured));
  }
  if (on_ready) on_ready();
  return quit_code_.value_or(0);
}

void FakeWebViewHost::quit(int code) { quit_code_ = code; }

std::expected<void, std::string> FakeWebViewHost::create_window(WindowSettings settings) {
  if (fail_create) return std::unexpected(*fail_create);
  if (exists(settings.label)) return std::unexpected("window " + settings.label + " exists already");
  FakeWindow window;
  window.visible = settings.visible;
  window.size = settings.size;
  window.position = settings.position;
  window.always_on_top = settings.always_on_top;
  const std::string label = settings.label;
  window.settings = std::move(settings);
  windows_.emplace(label, std::move(window));
  return {};
}

bool FakeWebViewHost::exists(std::string_view label) const { return windows_.find(label) != windows_.end(); }

std::vector<std::string> FakeWebViewHost::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

FakeWebViewHost::FakeWindow* FakeWebViewHost::find_window(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

FakeWebViewHost::FakeChildView* FakeWebViewHost::find_child(std::string_view label) {
  const auto it = children_.find(label);
  return it == children_.end() ? nullptr : &it->second;
}

const FakeWebViewHost::FakeWindow* FakeWebViewHost::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

const FakeWebViewHost::FakeChildView* FakeWebViewHost::child(std::string_view label) const {
  const auto it = children_.find(label);
  return it == children_.end() ? nullptr : &it->second;
}

std::expected<void, std::string> FakeWebViewHost::show(std::string_view label) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  if (fail_show) return std::unexpected(*fail_show);
  window->visible = true;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::hide(std::string_view label) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->visible = false;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::close(std::string_view label) {
  if (find_window(label) == nullptr) return missing(label);
  request_close(label);
  return {};
}

void FakeWebViewHost::deliver_event(WindowEvent& event, const WindowEventHandler& own) {
  if (window_event_handler_) window_event_handler_(event);
  if (own) own(event);
}

bool FakeWebViewHost::request_close(std::string_view label) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return false;
  const WindowEventHandler own = window->settings.on_event;
  WindowEvent request{WindowEventKind::CloseRequested, std::string(label)};
  deliver_event(request, own);
  if (request.close_prevented) return false;
  remove_window(label);
  return true;
}

std::expected<void, std::string> FakeWebViewHost::destroy(std::string_view label) {
  if (find_window(label) == nullptr) return missing(label);
  remove_window(label);
  return {};
}

void FakeWebViewHost::remove_window(std::string_view label) {
  const auto it = windows_.find(label);
  const WindowEventHandler own = it->second.settings.on_event;
  const std::string name = it->first;
  // Child views go with their window.
  std::erase_if(children_, [&](const auto& entry) { return entry.second.settings.parent == name; });
  windows_.erase(it);
  WindowEvent destroyed{WindowEventKind::Destroyed, name};
  deliver_event(destroyed, own);
}

std::expected<void, std::string> FakeWebViewHost::focus(std::string_view label) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  for (auto& [other, entry] : windows_) entry.focused = false;
  window->focused = true;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::unminimize(std::string_view label) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->minimized = false;
  return {};
}

std::expected<bool, std::string> FakeWebViewHost::is_visible(std::string_view label) const {
  const FakeWindow* entry = window(label);
  if (entry == nullptr) return missing(label);
  return entry->visible;
}

std::expected<bool, std::string> FakeWebViewHost::is_minimized(std::string_view label) const {
  const FakeWindow* entry = window(label);
  if (entry == nullptr) return missing(label);
  return entry->minimized;
}

std::expected<void, std::string> FakeWebViewHost::set_always_on_top(std::string_view label, bool on) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->always_on_top = on;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->ignore_cursor_events = ignore;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::request_user_attention(std::string_view label) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->attention_requested = true;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::set_position(std::string_view label, LogicalPosition position) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->position = position;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::set_size(std::string_view label, LogicalSize size) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->size = size;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::set_physical_position(std::string_view label,
                                                                        PhysicalPosition position) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->physical_position = position;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::set_physical_size(std::string_view label, PhysicalSize size) {
  FakeWindow* window = find_window(label);
  if (window == nullptr) return missing(label);
  window->physical_size = size;
  return {};
}

std::expected<double, std::string> FakeWebViewHost::scale_factor(std::string_view label) const {
  if (window(label) == nullptr) return missing(label);
  return monitors.empty() ? 1.0 : monitors.front().scale_factor;
}

std::expected<std::vector<Monitor>, std::string> FakeWebViewHost::available_monitors(std::string_view label) const {
  if (window(label) == nullptr) return missing(label);
  return monitors;
}

std::expected<std::optional<Monitor>, std::string> FakeWebViewHost::current_monitor(std::string_view label) const {
  if (window(label) == nullptr) return missing(label);
  if (monitors.empty()) return std::optional<Monitor>{};
  return std::optional<Monitor>{monitors.front()};
}

double FakeWebViewHost::content_top_inset(std::string_view) const { return 0; }

std::expected<void, std::string> FakeWebViewHost::create_child_view(ChildViewSettings settings) {
  if (fail_create) return std::unexpected(*fail_create);
  if (!exists(settings.parent)) return missing(settings.parent);
  if (child_exists(settings.label)) return std::unexpected("view " + settings.label + " exists already");
  const std::string label = settings.label;
  children_.emplace(label, FakeChildView{std::move(settings)});
  return {};
}

bool FakeWebViewHost::child_exists(std::string_view label) const { return children_.find(label) != children_.end(); }

std::expected<void, std::string> FakeWebViewHost::set_child_bounds(std::string_view label, ViewRect bounds) {
  FakeChildView* view = find_child(label);
  if (view == nullptr) return missing(label);
  view->settings.bounds = bounds;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::show_child(std::string_view label) {
  FakeChildView* view = find_child(label);
  if (view == nullptr) return missing(label);
  view->visible = true;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::hide_child(std::string_view label) {
  FakeChildView* view = find_child(label);
  if (view == nullptr) return missing(label);
  view->visible = false;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::navigate_child(std::string_view label, std::string_view url) {
  FakeChildView* view = find_child(label);
  if (view == nullptr) return missing(label);
  view->navigations.emplace_back(url);
  return {};
}

std::expected<void, std::string> FakeWebViewHost::reload_child(std::string_view label) {
  FakeChildView* view = find_child(label);
  if (view == nullptr) return missing(label);
  ++view->reloads;
  return {};
}

std::expected<void, std::string> FakeWebViewHost::evaluate_in_child(std::string_view label, std::string_view script) {
  FakeChildView* view = find_child(label);
  if (view == nullptr) return missing(label);
  view->scripts.emplace_back(script);
  return {};
}

std::expected<void, std::string> FakeWebViewHost::close_child(std::string_view label) {
  const auto it = children_.find(label);
  if (it == children_.end()) return missing(label);
  children_.erase(it);
  return {};
}

std::expected<void, std::string> FakeWebViewHost::emit(std::string_view event, const Json& payload,
                                                       const EmitTargets& targets) {
  std::lock_guard lock(emitted_mutex_);
  emitted_.push_back(EmittedEvent{std::string(event), payload, targets.labels});
  return {};
}

std::vector<FakeWebViewHost::EmittedEvent> FakeWebViewHost::emitted() const {
  std::lock_guard lock(emitted_mutex_);
  return emitted_;
}

std::vector<std::string> FakeWebViewHost::opened_urls() const { return opened_urls_; }

std::optional<int> FakeWebViewHost::quit_code() const { return quit_code_; }

FakeWebViewHost::CallOutcome FakeWebViewHost::deliver_command(std::string_view label, std::string_view name,
                                                              Json args, core::PageOrigin origin) {
  CallOutcome outcome;
  auto state = outcome.state_;
  Responder responder = [state](std::expected<Json, std::string> answer) {
    std::lock_guard lock(state->mutex);
    ++state->answers;
    if (state->answer) return;  // one answer only
    state->answer = std::move(answer);
    state->changed.notify_all();
  };
  const FakeWindow* caller = window(label);
  // A server page (portal, sign-in) has no channel at all; the call cannot even be made.
  if (caller == nullptr || origin != core::PageOrigin::Local || !is_local_page_url(caller->settings.url) ||
      !core::command_allowed(*config_, label, origin, name)) {
    responder(std::unexpected(acl_refusal(name)));
    return outcome;
  }
  if (name == kListenCommand || name == kUnlistenCommand) {
    responder(Json(nullptr));
    return outcome;
  }
  if (name == kOpenUrlCommand) {
    const std::string url = args.is_object() && args.contains("url") && args["url"].is_string()
                                ? args["url"].get<std::string>()
                                : std::string();
    if (!core::open_url_in_scope(*config_, label, url)) {
      responder(std::unexpected("Not allowed to open url " + url));
      return outcome;
    }
    opened_urls_.push_back(url);
    responder(Json(nullptr));
    return outcome;
  }
  if (!args.is_object()) args = Json::object();
  CommandCall call{std::string(name), std::move(args), std::string(label), responder};
  if (!command_handler_ || !command_handler_(std::move(call))) responder(std::unexpected(unknown_command_refusal(name)));
  return outcome;
}

bool FakeWebViewHost::play_navigation(std::string_view view_label, const std::string& url) {
  if (FakeChildView* view = find_child(view_label)) {
    return !view->settings.on_navigation || view->settings.on_navigation(url);
  }
  if (FakeWindow* window = find_window(view_label)) {
    if (is_local_page_url(window->settings.url)) return is_local_page_url(url);
    return !window->settings.on_navigation || window->settings.on_navigation(url);
  }
  return false;
}

void FakeWebViewHost::play_page_load(std::string_view view_label, const std::string& url, PageLoadKind kind) {
  if (FakeChildView* view = find_child(view_label)) {
    if (view->settings.on_page_load) view->settings.on_page_load(url, kind);
    return;
  }
  if (FakeWindow* window = find_window(view_label); window && window->settings.on_page_load) {
    window->settings.on_page_load(url, kind);
  }
}

void FakeWebViewHost::play_new_window(std::string_view view_label, const std::string& url) {
  if (FakeChildView* view = find_child(view_label)) {
    if (view->settings.on_new_window) view->settings.on_new_window(url);
    return;
  }
  if (FakeWindow* window = find_window(view_label); window && window->settings.on_new_window) {
    window->settings.on_new_window(url);
  }
}

}  // namespace velmo::platform
