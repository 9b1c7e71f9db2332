// Awaiting blocking work from a coroutine of the update module: the job runs on the App's
// blocking pool and the coroutine resumes on its own executor; an exception of the job is
// rethrown in the coroutine.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "core/app.h"

namespace velmo::updates {

// The job is a named object of the caller's, taken by reference: g++ 12 destroys twice a
// temporary with a destructor that lives inside a co_await expression (a closure with
// captures, a std::function made from one), which is also why core::Runtime::blocking
// cannot be given such a closure. Write `BlockingJob job = [...] {...};` then
// `co_await on_blocking_pool(app, job);`.
using BlockingJob = std::function<void()>;
asio::awaitable<void> on_blocking_pool(const core::App& app, BlockingJob& job);

}  // namespace velmo::updates
