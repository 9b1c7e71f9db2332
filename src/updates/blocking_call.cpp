/*
 * Bridges a pool thread and a waiting coroutine: the job runs on the pool, its exception is
 * captured, and the completion handler is dispatched to the coroutine's executor with that result.
 */
#include "updates/blocking_call.h"

#include <exception>
#include <memory>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

#include "core/runtime.h"

namespace velmo::updates {

asio::awaitable<void> on_blocking_pool(const core::App& app, BlockingJob& job) {
  // asio keeps the initiation in a coroutine of its own: it is given plain pointers only.
  core::Runtime* runtime = &core::runtime_for(app);
  BlockingJob* pending = &job;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [runtime, pending](auto handler) {
        // The handler can only be moved, so shared ownership lets both the pool closure and the
        // refusal branch below reach it.
        auto owned = std::make_shared<decltype(handler)>(std::move(handler));
        const bool queued = runtime->spawn_blocking_detached([owned, work = std::move(*pending)]() mutable {
          std::exception_ptr failure;
          try {
            work();
          } catch (...) {
            failure = std::current_exception();
          }
          auto executor = asio::get_associated_executor(*owned);
          asio::dispatch(executor, [owned, failure]() mutable { (*owned)(failure); });
        });
        // A refusal must still complete the handler, or the coroutine would never resume; it gets
        // a std::runtime_error.
        if (!queued) {
          auto executor = asio::get_associated_executor(*owned);
          asio::dispatch(executor, [owned]() mutable {
            (*owned)(std::make_exception_ptr(std::runtime_error("blocking pool stopped")));
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace velmo::updates
