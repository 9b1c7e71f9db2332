#include "core/main_thread_call.h"

namespace velmo::core {

void post_to_main_thread(const App& app, std::function<void()> call) {
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr) return;
  if (main->is_main_thread()) {
    call();
    return;
  }
  (void)platform::run_on_main(*main, std::move(call));  // the loop is gone: nothing left to change
}

}  // namespace velmo::core
