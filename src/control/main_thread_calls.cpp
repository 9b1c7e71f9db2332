#include "control/main_thread_calls.h"

namespace velmo::control {

void on_main_thread(const core::App& app, std::function<void()> call) {
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr) return;
  if (main->is_main_thread()) {
    call();
    return;
  }
  (void)platform::run_on_main(*main, std::move(call));  // the loop is gone: nothing left to change
}

}  // namespace velmo::control
