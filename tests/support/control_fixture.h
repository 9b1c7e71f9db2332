// An App on fakes for remote control and guidance: a recording injector, a scripted local
// input clock, a capture gate the test sets, a fake main thread and web views, and a
// thread-less runtime that the test drives to the end of each command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "core/handoffs.h"
#include "control/control_devices.h"
#include "control/control_state.h"
#include "core/app.h"
#include "core/command_table.h"
#include "core/runtime.h"
#include "platform/fake/fake_main_thread.h"
#include "platform/fake/fake_web_view.h"
#include "platform/fake/input_injector.h"
#include "support/run_task.h"

namespace velmo::control_test {

// The time since the last local input, from a control-clock time the test sets: the
// reading follows the clock as a real idle counter does, and may wobble by a millisecond.
class ScriptedIdle final : public platform::InputIdle {
 public:
  std::optional<double> seconds_since_input() override;

  const control::ControlDevices* devices = nullptr;
  std::atomic<std::uint32_t> last_input_ms{0};  // control clock
  std::atomic<bool> wobble{false};              // alternately 1 ms more and 1 ms less

 private:
  std::atomic<int> calls_{0};
};

class ControlFixture : public ::testing::Test {
 protected:
  ControlFixture();
  ~ControlFixture() override;

  // Runs a command body with `args` to its answer.
  core::CommandAnswer call(core::AsyncBody body, std::string_view name, Json args = Json::object());
  core::CommandAnswer call(core::SyncBody body, std::string_view name, Json args = Json::object());
  // Runs `task` to its end on the thread-less runtime and the fake main thread.
  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run_task(*runtime, std::move(task), [this] { return main_thread.drain(); });
  }

  // An ACTIVE session that passes the gate, with these capabilities granted.
  void grant(std::set<std::string> capabilities);
  // A whole screen of the first monitor shared and bound; control granted when asked.
  void bind_first_monitor();
  void consent();
  // The user touches the mouse now.
  void local_input_now();
  void advance(std::chrono::milliseconds by) { clock->advance(by); }
  void poison_control_state();

  control::RemoteControl record();
  const platform::FakeWebViewHost::FakeWindow* window(std::string_view label) const { return host->window(label); }

  platform::FakeMainThread main_thread;
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FakeInputInjector> injector = std::make_shared<platform::FakeInputInjector>();
  std::shared_ptr<ScriptedIdle> idle = std::make_shared<ScriptedIdle>();
  std::shared_ptr<control::ControlDevices> devices;
  std::shared_ptr<platform::FakeWebViewHost> host;
  std::shared_ptr<core::Runtime> runtime;
  // What the gate answers: the session id, or the refusal when none.
  std::optional<std::string> gate_session;
  std::string gate_refusal = "La fenêtre Mon Velmo doit être visible pendant l’assistance.";
  std::set<std::string> capabilities;
};

}  // namespace velmo::control_test
