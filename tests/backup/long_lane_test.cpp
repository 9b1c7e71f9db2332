// A backup's walk and uploads run on the long-job lane: a loop on the runtime's only
// worker keeps its period while a run waits for slow uploads.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "backup/backup_run.h"
#include "support/care_account_fixture.h"

namespace velmo::care_test {
namespace {

class LongLaneTest : public CareAccountFixture {
 protected:
  LongLaneTest() {
    core::Runtime::Options options;
    options.workers = 1;
    runtime = std::make_shared<core::Runtime>(options);
    app.provide<core::Runtime>(runtime);
  }
};

asio::awaitable<void> ticking_loop(std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> ticks,
                                   std::shared_ptr<std::atomic<bool>> stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->load()) {
    ticks->push_back(std::chrono::steady_clock::now());
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST_F(LongLaneTest, ALoopKeepsItsPeriodDuringARun) {
  sign_in();
  choose({"documents"});
  for (int i = 0; i < 2; ++i) write_file("Documents", "f" + std::to_string(i), "x");
  auto knobs = backup_routes->knobs();
  knobs.upload_delay = std::chrono::milliseconds(1'500);
  backup_routes->set_knobs(knobs);
  auto ticks = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  runtime->spawn(ticking_loop(ticks, stop));
  auto outcome = run(backup::run_backup(app));
  ASSERT_TRUE(outcome) << outcome.error();
  stop->store(true);
  run([]() -> asio::awaitable<int> { co_return 0; }());  // the loop's last tick has run
  ASSERT_GT(ticks->size(), 30u);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < ticks->size(); ++i) longest = std::max(longest, (*ticks)[i] - (*ticks)[i - 1]);
  // A single upload held on the worker would stop the loop for 1.5 s; a loaded machine
  // may still delay one tick a little.
  EXPECT_LT(longest, std::chrono::milliseconds(1'000));
}

}  // namespace
}  // namespace velmo::care_test
