// The page bridge and its command channel: a local page's calls come in as script
// messages and are answered once, on the main thread; events go out to the pages that
// listen.
#include "common/failure.h"
#include "platform/linux/webview/gtk_web_view_host_impl.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "platform/linux/webview/bridge_message.h"
#include "platform/linux/webview/bridge_script.h"

namespace velmo::platform {

using gtk_host::invalid;

gboolean GtkWebViewHost::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                                 WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  // Once the call holds its reply, a reply left unanswered by an exception still answers.
  view->impl->shield([&] { view->impl->handle_call(*view, value, reply); });
  return TRUE;
}

void GtkWebViewHost::Impl::deliver_event(const std::string& script, const std::vector<std::string>& labels) const {
  for (const auto& [label, window] : windows) {
    if (!window->view || !window->view->local || !may_listen(label)) continue;
    if (!labels.empty() && std::find(labels.begin(), labels.end(), label) == labels.end()) continue;
    webkit_web_view_evaluate_javascript(window->view->web_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// Replies once, on the main thread: at once when the answer comes on the main thread (a
// synchronous command answers inside the message's handler, with no extra turn of the
// loop), else posted there. A responder dropped unanswered still answers, so no page
// promise waits for ever.
namespace {

struct PendingReply {
  MainThread* main = nullptr;  // outlives every reply (it lives as long as the loop)
  std::string command;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  void send(bool ok, const Json& value) {
    const std::string text = webview::reply_text(ok, value);
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }

  ~PendingReply() {
    WebKitScriptMessageReply* held = reply;
    JSCContext* held_context = context;
    const bool was_answered = answered.load();
    const std::string name = command;
    auto release = [held, held_context, was_answered, name] {
      if (!was_answered) {
        const std::string text = webview::reply_text(false, Json("Command " + name + " answered nothing"));
        JSCValue* result = jsc_value_new_string(held_context, text.c_str());
        webkit_script_message_reply_return_value(held, result);
        g_object_unref(result);
      }
      webkit_script_message_reply_unref(held);
      g_object_unref(held_context);
    };
    if (main->is_main_thread()) {
      release();
      return;
    }
    // Once the loop has ended there is no page left to answer, and the engine's objects
    // go with the process.
    (void)main->post(std::move(release));
  }
};

Responder responder_for(std::shared_ptr<PendingReply> pending) {
  return [pending](std::expected<Json, std::string> answer) {
    if (pending->answered.exchange(true)) return;
    const bool ok = answer.has_value();
    Json value = ok ? std::move(*answer) : Json(answer.error());
    if (pending->main->is_main_thread()) {
      shielded([&] { pending->send(ok, value); });
      return;
    }
    (void)pending->main->post([pending, ok, value = std::move(value)] { shielded([&] { pending->send(ok, value); }); });
  };
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void GtkWebViewHost::Impl::handle_call(View& view, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>();
  pending->main = &main;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder respond = responder_for(pending);

  // Only the bridge of the view's top frame knows the view's token: a frame inside the
  // page, which gets no bridge, cannot call.
  auto text = webview::call_text(value, view.bridge_token);
  if (!text) return respond(std::unexpected(text.error()));
  auto message = parse_json_strict(*text);
  const auto name = message ? string_member(*message, "name") : std::nullopt;
  if (!name) return respond(Failure("Malformed command call"));
  pending->command = *name;

  // The label is the one of the view that sent the message, and the page it shows now
  // must still be one of ours.
  const char* uri = webkit_web_view_get_uri(view.web_view);
  const PageOrigin origin =
      view.local && uri != nullptr && is_local_page_url(uri) ? PageOrigin::Local : PageOrigin::Remote;
  if (!inputs.may_call(view.window_label, origin, *name)) return respond(std::unexpected(acl_refusal(*name)));

  Json args = message->contains("args") ? std::move((*message)["args"]) : Json::object();
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    return respond(std::unexpected("invalid args for command `" + *name + "`: expected a JSON object"));
  }
  if (*name == kListenCommand || *name == kUnlistenCommand) {
    if (!string_member(args, "event")) {
      return respond(std::unexpected("invalid args `event` for command `" + *name + "`: expected a string"));
    }
    return respond(Json(nullptr));
  }
  if (*name == kOpenUrlCommand) {
    const auto url = string_member(args, "url");
    if (!url) return respond(std::unexpected("invalid args `url` for command `" + *name + "`: expected a string"));
    if (!inputs.may_open_url || !inputs.may_open_url(view.window_label, *url)) {
      return respond(std::unexpected("Not allowed to open url " + quoted_prefix(*url)));
    }
    if (!options.url_opener) return respond(Failure("No URL opener"));
    auto opened = options.url_opener->open(*url);
    if (!opened) return respond(std::unexpected(opened.error()));
    return respond(Json(nullptr));
  }
  CommandHandler handler;
  {
    std::lock_guard hold(handlers_mutex);
    handler = command_handler;
  }
  CommandCall call{*name, std::move(args), view.window_label, respond};
  if (!handler || !handler(std::move(call))) respond(std::unexpected(unknown_command_refusal(*name)));
}

WebViewResult<> GtkWebViewHost::emit_impl(std::string_view event, const Json& payload, const EmitTargets& targets) {
  std::string script;
  try {
    script = webview::emit_script(event, payload);
  } catch (const std::exception&) {
    return invalid("the payload cannot be written");
  }
  if (main_thread().is_main_thread()) {
    impl_->deliver_event(script, targets.labels);
    return {};
  }
  std::weak_ptr<Impl> weak = impl_;
  const bool posted = impl_->post([weak, script = std::move(script), labels = targets.labels] {
    if (const auto impl = weak.lock()) impl->deliver_event(script, labels);
  });
  if (!posted) return web_view_error(WebViewError::Kind::MainLoopBusy, "the main loop has ended");
  return {};
}

}  // namespace velmo::platform
