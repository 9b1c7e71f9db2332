// Child views: server pages laid over a window's own view, at bounds the owner sets.
#include "platform/linux/webview/gtk_web_view_host_impl.h"

#include <algorithm>
#include <cmath>

namespace velmo::platform {

using gtk_host::invalid;

// `children` holds the child views of all windows, so both the owning window and the widget must
// match. FALSE leaves the placement to the overlay's default.
gboolean GtkWebViewHost::Impl::on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                                 gpointer data) {
  auto* window = static_cast<Window*>(data);
  for (const auto& [label, view] : window->impl->children) {
    if (view->window_label != window->label || GTK_WIDGET(view->web_view) != widget) continue;
    allocation->x = static_cast<int>(std::lround(view->bounds.x));
    allocation->y = static_cast<int>(std::lround(view->bounds.y));
    // A width of 0.4 rounds to 0 and is raised to 1, so the view is never given an empty or
    // negative size.
    allocation->width = std::max(1, static_cast<int>(std::lround(view->bounds.width)));
    allocation->height = std::max(1, static_cast<int>(std::lround(view->bounds.height)));
    return TRUE;
  }
  return FALSE;
}

// All refusals come before make_view, so a refused request leaves no widget and no entry behind.
WebViewResult<> GtkWebViewHost::create_child_view_impl(ChildViewSettings settings) {
  Impl::Window* window = impl_->find_window(settings.parent);
  if (window == nullptr) return no_window(settings.parent);
  if (settings.label.empty()) return invalid("a view needs a label");
  if (impl_->find_child(settings.label) != nullptr) return invalid("view " + settings.label + " exists already");
  if (is_local_page_url(settings.url)) return invalid("a child view shows server pages only");
  auto view = impl_->make_view(settings.label, settings.parent, settings.url, true);
  // Callbacks and bounds are in place before the widget is shown and the load starts, because the
  // signal handlers and on_child_position read them from the view.
  view->on_navigation = std::move(settings.on_navigation);
  view->on_sub_frame_navigation = std::move(settings.on_sub_frame_navigation);
  view->load_failure_text = std::move(settings.load_failure_text);
  view->on_new_window = std::move(settings.on_new_window);
  view->on_page_load = std::move(settings.on_page_load);
  view->bounds = settings.bounds;
  // Taken now because `view` is moved into the map below, while the widget is still needed for the
  // load.
  WebKitWebView* web_view = view->web_view;
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(web_view));
  gtk_widget_show(GTK_WIDGET(web_view));
  impl_->children.emplace(settings.label, std::move(view));
  {
    // child_labels repeats the keys of `children` under a lock, which lets child_exists answer
    // without reading the map itself.
    std::lock_guard hold(impl_->facts_mutex);
    impl_->child_labels.insert(settings.label);
  }
  webkit_web_view_load_uri(web_view, settings.url.c_str());
  return {};
}

bool GtkWebViewHost::child_exists(std::string_view label) const {
  std::lock_guard hold(impl_->facts_mutex);
  return impl_->child_labels.contains(label);
}

WebViewResult<> GtkWebViewHost::set_child_bounds_impl(std::string_view label, ViewRect bounds) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    // The bounds are only stored here; the queued resize makes the overlay ask on_child_position,
    // which applies them.
    view.bounds = bounds;
    gtk_widget_queue_resize(GTK_WIDGET(view.web_view));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::show_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    gtk_widget_show(GTK_WIDGET(view.web_view));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::hide_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    gtk_widget_hide(GTK_WIDGET(view.web_view));
    return {};
  });
}

WebViewResult<> GtkWebViewHost::navigate_child_impl(std::string_view label, std::string_view url) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    // The same rule as at creation: a child view was made without a bridge and stays marked as not
    // local, whatever it loads later.
    if (is_local_page_url(url)) return invalid("a child view shows server pages only");
    // The copy supplies the terminating NUL that a string_view does not promise.
    webkit_web_view_load_uri(view.web_view, std::string(url).c_str());
    return {};
  });
}

WebViewResult<> GtkWebViewHost::reload_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    webkit_web_view_reload(view.web_view);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::evaluate_in_child_impl(std::string_view label, std::string_view script) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    webkit_web_view_evaluate_javascript(view.web_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

WebViewResult<> GtkWebViewHost::close_child_impl(std::string_view label) {
  return impl_->with_child(label, [&](Impl::View& view) -> WebViewResult<> {
    // Kept before the erase, which ends the life of `view`. The entry goes first, so a position
    // request during the destruction finds no child. `label` is read again after the erase and
    // must not point into the view.
    GtkWidget* widget = GTK_WIDGET(view.web_view);
    impl_->children.erase(impl_->children.find(label));
    {
      std::lock_guard hold(impl_->facts_mutex);
      impl_->child_labels.erase(impl_->child_labels.find(label));
    }
    gtk_widget_destroy(widget);
    return {};
  });
}

}  // namespace velmo::platform
