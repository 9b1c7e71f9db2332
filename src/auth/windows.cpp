#include "auth/windows.h"

#include <utility>

#include "core/main_thread_call.h"
#include "platform/web_view.h"

namespace velmo::auth {
namespace {

template <class F>
void on_main(const core::App& app, F action) {
  auto host = app.find_shared<platform::WebViewHost>();
  if (host == nullptr) return;
  // Queued even from the main thread: the login window may be closed from its own handler.
  (void)core::queue_on_main_thread(app, [host = std::move(host), action = std::move(action)] { action(*host); });
}

}  // namespace

std::string login_window_label(std::uint64_t generation) { return "velmo-login-" + std::to_string(generation); }

void close_login_window(const core::App& app, std::uint64_t generation) {
  on_main(app, [label = login_window_label(generation)](platform::WebViewHost& host) {
    if (host.exists(label)) (void)host.destroy(label);
  });
}

}  // namespace velmo::auth
