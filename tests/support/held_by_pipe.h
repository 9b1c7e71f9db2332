// For the tests of state files that a named pipe may stand in for: runs a call on a thread
// of its own and tells whether it ended by itself, without a reader or writer at the other
// end. A call the pipe holds is released by opening the pipe's ends here, so no thread
// outlives the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace velmo::test_support {

inline bool ends_without_waiting_on(const std::filesystem::path& fifo, const std::function<void()>& call) {
  std::packaged_task<void()> task(call);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    // The writer goes at once, so a held reader then sees the end; the reader stays until
    // the call is over, so a held writer's bytes have somewhere to go.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    done.wait();
    if (reader >= 0) ::close(reader);
  }
  runner.join();
  return ended;
}

}  // namespace velmo::test_support
