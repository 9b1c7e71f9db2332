/*
 * Sets up remote-control tests in which time, local input, the capture gate and capabilities all
 * follow the test's own fields. The constructor builds the devices, host and runtime, replaces two
 * of the program's hand-offs and only then places the modules. A typical test calls grant,
 * bind_first_monitor and consent in that order, then drives commands through call and inspects a
 * copy of the state with record.
 */
#include "support/control_fixture.h"

#include "control/share_binding.h"
#include "core/main_window.h"
#include "managed_states.h"
#include "modules.h"
#include "engine/remote_runtime_state.h"

namespace velmo::control_test {

std::optional<double> ScriptedIdle::seconds_since_input() {
  // The difference is signed: an input time ahead of the clock comes out negative and is reported
  // as 0. An input 60,000 ms ago reads 60.0 seconds, or 60.001 and 59.999 in turn with the wobble.
  const std::int32_t ago = control::control_clock_difference(devices->monotonic_ms(), last_input_ms.load());
  double ms = ago;
  // Calls are counted only while the wobble is on, so the first wobbling reading is the longer
  // one.
  if (wobble.load()) ms += (calls_++ % 2 == 0) ? 1 : -1;
  return ms < 0 ? 0 : ms / 1000.0;
}

ControlFixture::ControlFixture() {
  devices = std::make_shared<control::ControlDevices>(injector, idle, clock, desktop);
  // A plain pointer, because the devices already share ownership of `idle`; a shared one back
  // would keep both alive for ever.
  idle->devices = devices.get();
  idle->last_input_ms = devices->monotonic_ms() - 60'000;  // a minute before the test starts

  core::Runtime::Options options;
  options.thread_less = true;
  runtime = std::make_shared<core::Runtime>(options);

  platform::WebViewInputs inputs;
  // Lets every page call every command, so refusals in these tests come from the commands and not
  // from the web-view check.
  inputs.may_call = [](std::string_view, platform::PageOrigin, std::string_view) { return true; };
  platform::WindowSettings main;
  main.label = core::main_window_label;
  main.url = platform::local_page_url("index.html");
  inputs.windows.push_back(main);
  host = std::make_shared<platform::FakeWebViewHost>(main_thread, inputs);

  app.provide<Clock>(clock);
  // The deleter does nothing because the fixture owns main_thread as a member. It is declared
  // before `app`, so it outlives the App that holds this pointer.
  app.provide<platform::MainThread>(std::shared_ptr<platform::MainThread>(&main_thread, [](platform::MainThread*) {}));
  velmo::place_managed_states(app);
  app.provide<platform::WebViewHost>(host);
  app.provide<core::Runtime>(runtime);
  app.provide<const control::ControlDevices>(devices);
  // The program's hand-offs, with the agent's capture gate answered by the test.
  core::ModuleRegistry modules = velmo::collect_modules();
  // Replaced before place_modules receives the registry. The lambda reads the fixture's fields at
  // each call, so a test can open or close the gate at any time.
  modules.handoffs.authorize_capture = [this](const core::App&) -> std::expected<std::string, std::string> {
    if (!gate_session) return std::unexpected(gate_refusal);
    return *gate_session;
  };
  modules.handoffs.capability_authorized = [this](const core::App&, std::string_view key) {
    return capabilities.contains(std::string(key));
  };
  // ASSERT cannot be used in a constructor, so a failure is recorded and the set-up goes on.
  EXPECT_TRUE(core::place_modules(app, modules));
  host->run([] {});
}

ControlFixture::~ControlFixture() { runtime->stop(); }

core::CommandAnswer ControlFixture::call(core::AsyncBody body, std::string_view name, Json args) {
  const core::CommandContext context{app, name, args, core::main_window_label};
  // `args` and `context` live in this frame, which suffices because run returns only once the
  // coroutine has ended.
  return run(body(context));
}

core::CommandAnswer ControlFixture::call(core::SyncBody body, std::string_view name, Json args) {
  const core::CommandContext context{app, name, args, core::main_window_label};
  return body(context);
}

void ControlFixture::grant(std::set<std::string> granted) {
  // The gate and the engine's session must carry the same id.
  gate_session = "sess-1";
  capabilities = std::move(granted);
  engine::AgentRemoteSession session;
  session.id = "sess-1";
  session.status = "ACTIVE";
  engine::remote_runtime_state(app).lock()->session = session;
}

void ControlFixture::bind_first_monitor() {
  // Needs at least one monitor in the fake host. The share is announced with that monitor's exact
  // size.
  const auto& first = host->monitors.front();
  auto answer =
      call(control::remote_share_state, "remote_share_state",
           {{"active", true}, {"width", first.size.width}, {"height", first.size.height}, {"wholeScreen", true}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_string());
}

void ControlFixture::consent() {
  auto answer = call(control::remote_control_consent, "remote_control_consent", {{"granted", true}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
}

void ControlFixture::local_input_now() { idle->last_input_ms = devices->monotonic_ms(); }

void ControlFixture::poison_control_state() {
  try {
    auto held = control::control_state(app).lock();
    // The exception leaves the scope while `held` still has the lock, so the guard is destroyed by
    // unwinding and not by a normal exit.
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

control::RemoteControl ControlFixture::record() {
  auto held = control::control_state(app).lock();
  // A default record stands in when the lock gives nothing, so by itself it does not prove that
  // the state is fresh.
  return held ? *held : control::RemoteControl{};
}

}  // namespace velmo::control_test
