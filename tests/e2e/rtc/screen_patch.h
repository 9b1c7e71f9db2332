// A small X window a test opens on the shared display: a solid colour patch beside a time
// code, a row of black and white squares that spell the wall clock's milliseconds, so a
// received video frame tells what was on the screen and when it was drawn there.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace velmo::e2e {

// The time code's layout, shared with the readers of received frames: `bits` squares of
// `cell` pixels on one row, most significant first, each white for a 1, between a white
// square before and a black square after that mark where the row starts and ends.
struct TimeCode {
  static constexpr int bits = 32;
  static constexpr int cell = 12;
  static constexpr int width = (bits + 2) * cell;
  static constexpr int height = cell;
};

struct PatchLayout {
  int x = 40, y = 40;               // the window's place on the screen
  int width = 600, height = 200;    // its size
  std::uint32_t colour = 0xff00ff;  // the patch's RGB
};

class ScreenPatch {
 public:
  // Opens the window on `display_name` with the title `title`; it is repainted with the
  // current time every few milliseconds and raised above the others now and then, until
  // the object goes.
  ScreenPatch(const std::string& display_name, const std::string& title, PatchLayout layout = {});
  ~ScreenPatch();
  ScreenPatch(const ScreenPatch&) = delete;
  ScreenPatch& operator=(const ScreenPatch&) = delete;

  bool shown() const { return window_ != 0; }
  // Closes the window as its program does when it quits (the window goes away).
  void close();
  // Stops the clock: the time code stays as it is, the screen turns static.
  void freeze(bool frozen) { frozen_.store(frozen); }
  // The XTest-free way to see the pointer: where the X server puts it now, in screen pixels.
  std::optional<std::pair<int, int>> pointer();

  const PatchLayout& layout() const { return layout_; }

 private:
  void paint_loop();

  PatchLayout layout_;
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<bool> frozen_{false};
  std::thread painter_;
};

// The wall clock's milliseconds as the time code carries them (the low 32 bits).
std::uint32_t time_code_now();

}  // namespace velmo::e2e
