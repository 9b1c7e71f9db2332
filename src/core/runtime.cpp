#include "core/runtime.h"

#include <algorithm>
#include <cstdlib>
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

}  // namespace

void report_current_exception(std::source_location where) {
  const std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    report_panic(where, error.what());
  } catch (...) {
    report_panic(where, "exception of unknown type");
  }
}

// Everything that one start of the runtime owns; a stop throws it away whole, so queued
// tasks are dropped and a later start begins with fresh queues.
struct Runtime::Engine {
  Engine() : pool(0) {}

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
  // Created without threads of its own: our named threads attach to it.
  asio::thread_pool pool;
  std::vector<std::thread> threads;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(std::move(options)) {}

Runtime::~Runtime() { stop(); }

std::shared_ptr<Runtime::Engine> Runtime::engine() {
  std::lock_guard lock(mutex_);
  if (engine_) return engine_;
  auto fresh = std::make_shared<Engine>();
  Engine* raw = fresh.get();
  const void* owner = this;
  // A thread that cannot be created leaves no running one behind: a joinable std::thread
  // destroyed with the discarded engine would end the process.
  try {
    for (std::size_t i = 0; i < worker_count(options_.workers); ++i) {
      raw->threads.emplace_back([raw, owner, label = options_.worker_label] {
        set_current_thread_label(label);
        current_worker_owner = owner;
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
    for (std::size_t i = 0; i < std::max<std::size_t>(options_.blocking_threads, 1); ++i) {
      raw->threads.emplace_back([raw, label = options_.blocking_label] {
        set_current_thread_label(label);
        for (;;) {
          try {
            raw->pool.attach();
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
    raw->pool.stop();
    for (auto& thread : raw->threads) {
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
    old = std::move(engine_);
  }
  if (!old) return;
  old->keep_running.reset();
  old->context.stop();
  old->pool.stop();
  for (auto& thread : old->threads) {
    if (thread.joinable()) thread.join();
  }
  // The engine dies with its last holder; queued tasks are destroyed unrun.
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
  const auto current = engine_for_spawn();
  if (!current) return false;
  asio::post(current->pool, reporting(std::move(task), where));
  return true;
}

asio::io_context::executor_type Runtime::executor() { return engine()->context.get_executor(); }

asio::thread_pool::executor_type Runtime::blocking_executor() { return engine()->pool.get_executor(); }

bool Runtime::on_worker_thread() const { return current_worker_owner == this; }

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
