#include "core/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <system_error>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "core/app.h"
#include "core/crash_log.h"

namespace velmo::core {
namespace {

// The runtime whose worker thread this is, if any.
thread_local const void* current_worker_owner = nullptr;

std::size_t worker_count(std::size_t asked) {
  if (asked != 0) return asked;
  const std::size_t processors = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(processors, 2, 4);
}

// `task` with the panic rule: an exception that escapes it is reported and goes no further.
auto reporting(Runtime::Task task, std::source_location where) {
  return [task = std::move(task), where]() mutable {
    try {
      task();
    } catch (...) {
      report_current_exception(where);
    }
  };
}

// Marks the calling thread as one of `owner`'s workers for as long as it lives.
class WorkerScope {
 public:
  explicit WorkerScope(const void* owner) : previous_(std::exchange(current_worker_owner, owner)) {}
  ~WorkerScope() { current_worker_owner = previous_; }
  WorkerScope(const WorkerScope&) = delete;
  WorkerScope& operator=(const WorkerScope&) = delete;

 private:
  const void* previous_;
};

// A queue of blocking jobs with threads made on demand: a job finds an idle thread, or a
// new one when fewer than `max_threads` exist, or waits its turn. A thread with nothing
// to do for `keep_idle` ends (at once for a keep of zero: one thread per job).
class ThreadLane {
 public:
  ThreadLane(std::string label, std::size_t max_threads, std::chrono::milliseconds keep_idle, bool threads_allowed)
      : label_(std::move(label)),
        max_threads_(std::max<std::size_t>(max_threads, 1)),
        keep_idle_(keep_idle),
        threads_allowed_(threads_allowed) {}
  ~ThreadLane() { stop(); }
  ThreadLane(const ThreadLane&) = delete;
  ThreadLane& operator=(const ThreadLane&) = delete;

  bool post(Runtime::Task task) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (!threads_allowed_) return true;
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return true;
    }
    if (threads_ >= max_threads_) return true;  // waits for a busy thread to come free
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Another thread will take the job later; with none at all it cannot run.
      if (threads_ != 0) return true;
      Runtime::Task dropped = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      return false;
    }
    return true;
  }

  // Queued jobs are dropped unrun; running ones are waited for.
  void stop() {
    std::deque<Runtime::Task> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      wake_.notify_all();
    }
    // Dropped outside the lock (a job may own a coroutine's handler, whose end posts) and
    // before the running ones are waited for, which may be waiting for that very end.
    dropped.clear();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return threads_ == 0; });
  }

  // Thread-less mode: runs the queued jobs (and those they queue) on the caller.
  std::size_t run_ready() {
    std::size_t ran = 0;
    for (;;) {
      Runtime::Task task;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run(task);
      ++ran;
    }
  }

 private:
  static void run(Runtime::Task& task) {
    try {
      task();
    } catch (...) {
      report_current_exception(std::source_location::current());
    }
  }

  void work() {
    set_current_thread_label(label_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool has_work = wake_.wait_for(lock, keep_idle_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!has_work || stopping_) break;
      Runtime::Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;  // what the job owned goes before the lock is taken again
      lock.lock();
    }
    if (--threads_ == 0) ended_.notify_all();
  }

  const std::string label_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_idle_;
  const bool threads_allowed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Runtime::Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

// Everything that one start of the runtime owns; a stop throws it away whole, so queued
// tasks are dropped and a later start begins with fresh queues. The lanes go before the
// context: the jobs they drop end coroutines through it.
struct Runtime::Engine {
  explicit Engine(const Options& options)
      : blocking(options.blocking_label, options.blocking_threads, options.blocking_idle, !options.thread_less),
        long_jobs(options.long_job_label, options.long_job_threads, std::chrono::milliseconds(0),
                  !options.thread_less) {}

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
  ThreadLane blocking;
  ThreadLane long_jobs;
  std::vector<std::thread> workers;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(std::move(options)) {}

Runtime::~Runtime() { stop(); }

std::shared_ptr<Runtime::Engine> Runtime::engine() {
  std::lock_guard lock(mutex_);
  if (engine_) return engine_;
  if (stopping_) return nullptr;
  auto fresh = std::make_shared<Engine>(options_);
  Engine* raw = fresh.get();
  const void* owner = this;
  // A thread that cannot be created leaves no running one behind: a joinable std::thread
  // destroyed with the discarded engine would end the process.
  try {
    const std::size_t count = options_.thread_less ? 0 : worker_count(options_.workers);
    for (std::size_t i = 0; i < count; ++i) {
      raw->workers.emplace_back([raw, owner, label = options_.worker_label] {
        set_current_thread_label(label);
        const WorkerScope scope(owner);
        // Tasks catch their own exceptions; anything else that escapes a handler is reported
        // and the worker goes back to work.
        for (;;) {
          try {
            raw->context.run();
            return;
          } catch (...) {
            report_current_exception(std::source_location::current());
          }
        }
      });
    }
  } catch (...) {
    raw->keep_running.reset();
    raw->context.stop();
    for (auto& thread : raw->workers) {
      if (thread.joinable()) thread.join();
    }
    throw;
  }
  engine_ = std::move(fresh);
  return engine_;
}

void Runtime::start() { (void)engine(); }

void Runtime::stop() {
  if (on_worker_thread()) fatal_error("Runtime::stop called on one of the runtime's own threads, which it would join");
  std::shared_ptr<Engine> old;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    old = std::move(engine_);
    if (!old) return;
    stopping_ = true;
    // Stopped before the lock is let go: once running() answers false, no queued handler
    // starts any more.
    old->keep_running.reset();
    old->context.stop();
  }
  old->blocking.stop();
  old->long_jobs.stop();
  for (auto& thread : old->workers) {
    if (thread.joinable()) thread.join();
  }
  // The engine dies with its last holder; queued tasks are destroyed unrun.
  old.reset();
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

bool Runtime::running() const {
  std::lock_guard lock(mutex_);
  return engine_ != nullptr;
}

// The engine for a spawn, or null when its threads cannot be created: the spawn then
// answers false and the task is dropped (a command's task still answers when dropped).
std::shared_ptr<Runtime::Engine> Runtime::engine_for_spawn() {
  try {
    return engine();
  } catch (const std::system_error&) {
    return nullptr;
  }
}

bool Runtime::spawn(Task task, std::source_location where) {
  if (!task) return false;
  const auto current = engine_for_spawn();
  if (!current) return false;
  asio::post(current->context, reporting(std::move(task), where));
  return true;
}

bool Runtime::spawn(asio::awaitable<void> task, std::source_location where) {
  const auto current = engine_for_spawn();
  if (!current) return false;
  asio::co_spawn(current->context, std::move(task), [where](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (...) {
      report_current_exception(where);
    }
  });
  return true;
}

bool Runtime::spawn_blocking_detached(Task task, std::source_location where) {
  if (!task) return false;
  return post_to_lane(Lane::Blocking, reporting(std::move(task), where));
}

bool Runtime::post_to_lane(Lane lane, Task task) {
  const auto current = engine_for_spawn();
  if (!current) return false;
  return (lane == Lane::Blocking ? current->blocking : current->long_jobs).post(std::move(task));
}

asio::io_context::executor_type Runtime::executor() { return engine()->context.get_executor(); }

bool Runtime::on_worker_thread() const { return current_worker_owner == this; }

std::size_t Runtime::run_until_idle() {
  const auto current = engine_for_spawn();
  if (!current) return 0;
  std::size_t total = 0;
  for (;;) {
    std::size_t ran = 0;
    {
      const WorkerScope scope(this);
      ran += current->context.poll();
    }
    ran += current->blocking.run_ready();
    ran += current->long_jobs.run_ready();
    if (ran == 0) return total;
    total += ran;
  }
}

Runtime& runtime() {
  // Never destroyed: the process may end while tasks still wait on the network, and
  // exiting must not wait for them.
  static Runtime* const instance = new Runtime();
  return *instance;
}

Runtime& runtime_for(const App& app) {
  if (Runtime* placed = app.find<Runtime>()) return *placed;
  return runtime();
}

}  // namespace velmo::core
