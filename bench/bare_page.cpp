// The baseline of the shell bench: a bare GTK + WebKitGTK program showing the embedded
// page's files from a bare scheme handler, with the bytes ready in memory. The page's
// calls reach one bare script message handler that answers null to each, so the page
// polls as it does in the program, with nothing native behind its calls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "bare_scheme.h"

namespace {

constexpr const char* kTitle = VELMO_BENCH_BARE_TITLE;

// The page's door to the native side, reduced to what its calls use.
constexpr const char* kBridge = R"(window.__VELMO__ = Object.freeze({
  present: true,
  label: "main",
  invoke: (name, args) => window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ name, args })),
  listen: () => Promise.resolve(() => {}),
});)";

gboolean answer_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const auto files = velmo::bench::embedded_page_files();
  if (!files) {
    std::fprintf(stderr, "bare page: %s\n", files.error().c_str());
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  velmo::bench::register_bare_scheme(context, *files);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(answer_call), nullptr);

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
