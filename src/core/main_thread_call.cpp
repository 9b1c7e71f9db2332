#include "core/main_thread_call.h"

namespace velmo::core {

void post_to_main_thread(const App& app, std::function<void()> call) {
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr) return;
  if (main->is_main_thread()) {
    call();
    return;
  }
  (void)main->post(std::move(call));  // the loop is gone: nothing left to change
}

bool queue_on_main_thread(const App& app, std::function<void()> call) {
  auto* main = app.find<platform::MainThread>();
  return main != nullptr && main->post(std::move(call));
}

}  // namespace velmo::core
