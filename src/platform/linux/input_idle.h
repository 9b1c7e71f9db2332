// Time since the last input on X11, from the screen-saver extension's idle counter. The
// display connection is the object's own, opened when the object is made and used under a
// lock, so any thread may ask.
#pragma once

#include <mutex>

#include "platform/input_idle.h"

struct _XDisplay;

namespace velmo::platform {

class X11InputIdle final : public InputIdle {
 public:
  X11InputIdle();
  ~X11InputIdle() override;
  X11InputIdle(const X11InputIdle&) = delete;
  X11InputIdle& operator=(const X11InputIdle&) = delete;

  std::optional<double> seconds_since_input() override;

 private:
  std::mutex mutex_;
  _XDisplay* display_ = nullptr;  // null: no display or no extension, not asked again
};

}  // namespace velmo::platform
