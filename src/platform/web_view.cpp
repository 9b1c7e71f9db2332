/*
 * Applies the thread rules in front of each host call and builds the errors, refusal texts and
 * local page addresses that go with them. Main-thread calls go through on_main, which either
 * answers WrongThread or runs the matching _impl call on the spot. Display queries go through
 * through_main_loop, which has the _impl call run on the main thread and brings its result back to
 * the caller. Events take a third path: named targets are checked on the calling thread, then
 * emit_impl receives the whole request.
 */
#include "platform/web_view.h"

#include <ostream>

namespace velmo::platform {
namespace {

// The returned views point at string literals, so they stay valid for as long as the program runs.
std::string_view kind_name(WebViewError::Kind kind) {
  switch (kind) {
    case WebViewError::Kind::NoWindow:
      return "no window";
    case WebViewError::Kind::WrongThread:
      return "wrong thread";
    case WebViewError::Kind::MainLoopBusy:
      return "main loop busy";
    case WebViewError::Kind::Invalid:
      return "invalid";
    case WebViewError::Kind::Failed:
      return "failed";
  }
  // Reached only by a value that matches no enumerator. Without this return the function would run
  // off its end, which is undefined behaviour.
  return "failed";
}

// The call's name is copied into the message, so the error does not depend on the view: "show"
// gives "show belongs to the main thread".
std::unexpected<WebViewError> wrong_thread(std::string_view call) {
  return web_view_error(WebViewError::Kind::WrongThread, std::string(call) + " belongs to the main thread");
}

// A main-thread call: refused elsewhere before anything is touched.
template <class Call>
WebViewResult<> on_main(const MainThread& main, std::string_view call, Call&& body) {
  // The body runs before on_main returns, which is why the callers below can capture their
  // parameters by reference.
  if (!main.is_main_thread()) return wrong_thread(call);
  return body();
}

// A display query from another thread: asked of the main loop, waited for a bounded time.
// A late question still runs on the loop after the wait ended; the host outlives the
// loop's tasks (it lives as long as the loop does).
template <class T, class Ask>
WebViewResult<T> through_main_loop(MainThread& main, Ask ask) {
  // The main thread asks directly: otherwise it would wait for a task that it has to run itself.
  if (main.is_main_thread()) return ask();
  auto answer = run_on_main_and_wait(main, kMainQueryLimit, std::move(ask));
  // There are two layers of result here. An empty outer one means the loop gave no reply; an error
  // from the _impl call sits in the inner one and is passed on unchanged.
  if (!answer) return web_view_error(WebViewError::Kind::MainLoopBusy, "the main loop did not answer");
  return std::move(*answer);
}

}  // namespace

// The kind's words come first, then the message, so the error of no_window("main") prints as "no
// window: no window main".
std::ostream& operator<<(std::ostream& out, const WebViewError& error) {
  return out << kind_name(error.kind) << ": " << error.message;
}

// The result is a bare std::unexpected, which converts to a WebViewResult of any value type, so
// one helper serves calls that return nothing, a number or a list.
std::unexpected<WebViewError> web_view_error(WebViewError::Kind kind, std::string message) {
  return std::unexpected(WebViewError{kind, std::move(message)});
}

std::unexpected<WebViewError> no_window(std::string_view label) {
  return web_view_error(WebViewError::Kind::NoWindow, "no window " + std::string(label));
}

// Shares the kind NoWindow with no_window; only the message tells a missing view from a missing
// window.
std::unexpected<WebViewError> no_view(std::string_view label) {
  return web_view_error(WebViewError::Kind::NoWindow, "no view " + std::string(label));
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

std::string unknown_command_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string local_page_url(std::string_view page) {
  if (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kLocalOrigin) + "/" + std::string(page);
}

bool is_local_page_url(std::string_view url) {
  // The origin must end right there: "velmo://localhost.evil/" or "velmo://localhost@x/"
  // are not ours.
  if (!url.starts_with(kLocalOrigin)) return false;
  const std::string_view rest = url.substr(kLocalOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// ---- The thread rules in front of the implementations ----

int WebViewHost::run(std::function<void()> on_ready) {
  // The refusal is an exit code rather than a WebViewError, and on_ready is dropped without being
  // called.
  if (!main_.is_main_thread()) return 1;
  return run_impl(std::move(on_ready));
}

// The settings, with their handlers, are moved into the implementation only once the thread check
// has passed.
WebViewResult<> WebViewHost::create_window(WindowSettings settings) {
  return on_main(main_, "create_window", [&] { return create_window_impl(std::move(settings)); });
}
WebViewResult<> WebViewHost::show(std::string_view label) {
  return on_main(main_, "show", [&] { return show_impl(label); });
}
WebViewResult<> WebViewHost::hide(std::string_view label) {
  return on_main(main_, "hide", [&] { return hide_impl(label); });
}
WebViewResult<> WebViewHost::close(std::string_view label) {
  return on_main(main_, "close", [&] { return close_impl(label); });
}
WebViewResult<> WebViewHost::destroy(std::string_view label) {
  return on_main(main_, "destroy", [&] { return destroy_impl(label); });
}
WebViewResult<> WebViewHost::focus(std::string_view label) {
  return on_main(main_, "focus", [&] { return focus_impl(label); });
}
WebViewResult<> WebViewHost::unminimize(std::string_view label) {
  return on_main(main_, "unminimize", [&] { return unminimize_impl(label); });
}
WebViewResult<> WebViewHost::set_always_on_top(std::string_view label, bool on) {
  return on_main(main_, "set_always_on_top", [&] { return set_always_on_top_impl(label, on); });
}
WebViewResult<> WebViewHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return on_main(main_, "set_ignore_cursor_events", [&] { return set_ignore_cursor_events_impl(label, ignore); });
}
WebViewResult<> WebViewHost::request_user_attention(std::string_view label) {
  return on_main(main_, "request_user_attention", [&] { return request_user_attention_impl(label); });
}

WebViewResult<> WebViewHost::clear_user_attention(std::string_view label) {
  return on_main(main_, "clear_user_attention", [&] { return clear_user_attention_impl(label); });
}
WebViewResult<> WebViewHost::set_position(std::string_view label, LogicalPosition position) {
  return on_main(main_, "set_position", [&] { return set_position_impl(label, position); });
}
WebViewResult<> WebViewHost::set_size(std::string_view label, LogicalSize size) {
  return on_main(main_, "set_size", [&] { return set_size_impl(label, size); });
}
WebViewResult<> WebViewHost::set_physical_position(std::string_view label, PhysicalPosition position) {
  return on_main(main_, "set_physical_position", [&] { return set_physical_position_impl(label, position); });
}
WebViewResult<> WebViewHost::set_physical_size(std::string_view label, PhysicalSize size) {
  return on_main(main_, "set_physical_size", [&] { return set_physical_size_impl(label, size); });
}
WebViewResult<> WebViewHost::create_child_view(ChildViewSettings settings) {
  return on_main(main_, "create_child_view", [&] { return create_child_view_impl(std::move(settings)); });
}
WebViewResult<> WebViewHost::set_child_bounds(std::string_view label, ViewRect bounds) {
  return on_main(main_, "set_child_bounds", [&] { return set_child_bounds_impl(label, bounds); });
}
WebViewResult<> WebViewHost::show_child(std::string_view label) {
  return on_main(main_, "show_child", [&] { return show_child_impl(label); });
}
WebViewResult<> WebViewHost::hide_child(std::string_view label) {
  return on_main(main_, "hide_child", [&] { return hide_child_impl(label); });
}
WebViewResult<> WebViewHost::navigate_child(std::string_view label, std::string_view url) {
  return on_main(main_, "navigate_child", [&] { return navigate_child_impl(label, url); });
}
WebViewResult<> WebViewHost::reload_child(std::string_view label) {
  return on_main(main_, "reload_child", [&] { return reload_child_impl(label); });
}
// The script is only borrowed for the duration of this call, while the page runs it without being
// waited for, so an implementation must pass on or copy the text before it returns.
WebViewResult<> WebViewHost::evaluate_in_child(std::string_view label, std::string_view script) {
  return on_main(main_, "evaluate_in_child", [&] { return evaluate_in_child_impl(label, script); });
}
WebViewResult<> WebViewHost::close_child(std::string_view label) {
  return on_main(main_, "close_child", [&] { return close_child_impl(label); });
}

// The label is copied into the question because the caller may give up after kMainQueryLimit and
// free its string while the question is still queued; a captured view would then dangle. The same
// holds for the two monitor queries.
WebViewResult<double> WebViewHost::scale_factor(std::string_view label) const {
  return through_main_loop<double>(main_, [this, name = std::string(label)] { return scale_factor_impl(name); });
}

WebViewResult<std::vector<Monitor>> WebViewHost::available_monitors(std::string_view label) const {
  return through_main_loop<std::vector<Monitor>>(
      main_, [this, name = std::string(label)] { return available_monitors_impl(name); });
}

// Absence has two levels: an error when the query failed, and an empty optional inside a
// successful result when no monitor could be told.
WebViewResult<std::optional<Monitor>> WebViewHost::current_monitor(std::string_view label) const {
  return through_main_loop<std::optional<Monitor>>(
      main_, [this, name = std::string(label)] { return current_monitor_impl(name); });
}

// With no labels the loop checks nothing and the event goes straight on. Otherwise the first bad
// label ends the call before any delivery: for "main" and a missing "gone", the answer is "no
// window gone" and "main" gets nothing either.
WebViewResult<> WebViewHost::emit(std::string_view event, const Json& payload, const EmitTargets& targets) {
  // The same check on every thread: an event for a window that is not there is refused
  // now, not dropped later without a word.
  for (const auto& label : targets.labels) {
    // One question covers both existence and the right to listen, so the window cannot disappear
    // between two separate checks.
    switch (event_target(label)) {
      case EventTarget::Takes:
        continue;
      case EventTarget::Missing:
        return no_window(label);
      case EventTarget::TakesNone:
        return web_view_error(WebViewError::Kind::Invalid, "window " + label + " takes no events");
    }
  }
  // A target may still close between the check above and the delivery, so emit_impl must look
  // again and deliver only to those that remain.
  return emit_impl(event, payload, targets);
}

}  // namespace velmo::platform
