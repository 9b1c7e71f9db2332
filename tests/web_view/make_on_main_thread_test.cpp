// The wait for a step that makes a window or a view: it runs once or never, its answer
// says which, and the main-thread phase names it for as long as it is pending.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/account_fixture.h"
#include "core/watchdog.h"
#include "web_view/main_thread_call.h"

namespace velmo::account_test {
namespace {

using namespace std::chrono_literals;

class MakeOnMainThreadTest : public AccountFixture {
 protected:
  void wait_until_posted() {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (main_thread->pending() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_GT(main_thread->pending(), 0u);
  }
};

TEST_F(MakeOnMainThreadTest, AStepTheMainLoopDidNotStartInTimeIsWithdrawnAndNeverRuns) {
  std::atomic<int> ran{0};
  auto pending = std::async(std::launch::async, [&] {
    return run(web_view::make_on_main_thread(app, 100ms, "WEB_VIEW_CREATE", [&ran] {
      ++ran;
      return true;
    }));
  });
  wait_until_posted();
  EXPECT_EQ(core::web_view_phase(), "WEB_VIEW_CREATE") << "the stalled step is named";
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_EQ(core::web_view_phase(), "IDLE");
  main_thread->drain();  // the main loop comes back
  EXPECT_EQ(ran.load(), 0) << "a withdrawn step never makes its window";
}

TEST_F(MakeOnMainThreadTest, AStepStartedInTimeIsWaitedForToItsEndAndNamedUntilThen) {
  std::string phase_inside;
  auto pending = std::async(std::launch::async, [&] {
    return run(web_view::make_on_main_thread(app, 100ms, "WEB_VIEW_CREATE", [&phase_inside] {
      std::this_thread::sleep_for(300ms);  // past the limit: the view is slow to make
      phase_inside = std::string(core::web_view_phase());
      return 7;
    }));
  });
  wait_until_posted();
  main_thread->drain();
  EXPECT_EQ(pending.get(), std::optional<int>(7)) << "the answer says the view was made";
  EXPECT_EQ(phase_inside, "WEB_VIEW_CREATE");
  EXPECT_EQ(core::web_view_phase(), "IDLE");
}

TEST_F(MakeOnMainThreadTest, WithoutAMainLoopNothingRunsAndThePhaseIsBack) {
  main_thread->stop();
  const auto answer = run(web_view::make_on_main_thread(app, 100ms, "WEB_VIEW_CREATE", [] { return true; }));
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(core::web_view_phase(), "IDLE");
}

}  // namespace
}  // namespace velmo::account_test
