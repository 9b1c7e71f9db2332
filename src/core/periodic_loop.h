// The background loops of the runtime, all in one shape: a pass, then the pause the pass
// asks for, again until a pass ends the loop. Passes never overlap: a pass that takes
// longer only delays the next one. A pass that finds nothing to watch asks to sleep until
// woken: no timer wakes the process meanwhile, and wake() (from any thread, by whoever
// gives the loop something to watch) brings the next pass at once. A wake during a pass
// makes a pass that wanted to sleep look once more, at once; a wake during a timed pause
// changes nothing, so the loop keeps its period while it watches.
//
// The pass is a step of the loop's own (its state in the pass's captures), so a test can
// run the same step with a fake clock instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>

#include <asio/awaitable.hpp>

#include "core/app.h"

namespace velmo::core {

// What a pass answers: when the next pass runs.
class LoopNext {
 public:
  static LoopNext after(std::chrono::steady_clock::duration pause) { return LoopNext(Kind::After, pause); }
  static LoopNext when_woken() { return LoopNext(Kind::WhenWoken, {}); }
  static LoopNext end() { return LoopNext(Kind::End, {}); }

  bool timed() const { return kind_ == Kind::After; }
  bool sleeps() const { return kind_ == Kind::WhenWoken; }
  bool ends() const { return kind_ == Kind::End; }
  std::chrono::steady_clock::duration pause() const { return pause_; }

 private:
  enum class Kind { After, WhenWoken, End };
  LoopNext(Kind kind, std::chrono::steady_clock::duration pause) : kind_(kind), pause_(pause) {}
  Kind kind_;
  std::chrono::steady_clock::duration pause_;
};

using LoopPass = std::function<asio::awaitable<LoopNext>()>;

// A loop and the handle that wakes it. Made before the loop starts (a state may hold one
// from the start, so a wake never races the start); started once.
class PeriodicLoop {
 public:
  struct Shared;
  PeriodicLoop();

  // Starts `pass` on the runtime of `app`: the first pass after `first_pause` (at once by
  // default), then as each pass asks. An exception that leaves a pass is a panic reported
  // at `where`, and ends the loop.
  void start(const App& app, LoopPass pass,
             std::chrono::steady_clock::duration first_pause = std::chrono::steady_clock::duration::zero(),
             std::source_location where = std::source_location::current()) const;

  // Gives a sleeping loop its next pass at once. Any thread; harmless before the start,
  // after the loop ended or once its runtime stopped.
  void wake() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// A loop nobody wakes.
void start_loop(const App& app, LoopPass pass,
                std::chrono::steady_clock::duration first_pause = std::chrono::steady_clock::duration::zero(),
                std::source_location where = std::source_location::current());

// The common case: `pass`, then `period`, for ever; the first pass after `first_pause`.
LoopPass every(std::chrono::steady_clock::duration period, std::function<asio::awaitable<void>()> pass);

// A pause inside a task (a retry wait, a measuring tick): resumes on the task's executor
// after `duration`; a pause of zero still lets other work run first.
asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration);

}  // namespace velmo::core
