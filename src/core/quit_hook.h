// How a command ends the application: the current assistance is stopped locally, then the
// event loop is asked to end with the exit code (or, when that cannot be delivered, the
// process exits at once). Placed in the App by start-up.
#pragma once

namespace velmo::core {

class QuitHook {
 public:
  virtual ~QuitHook() = default;
  // Main thread. Returns once the request is made; the process may end at any moment after.
  virtual void local_stop_and_exit(int exit_code) = 0;
};

}  // namespace velmo::core
