/*
 * Sets up an account test with a main window on fake web views and runs the portal commands
 * against it. Synchronous command bodies run directly on the test thread; asynchronous ones are
 * started from a helper thread while the test thread pumps the main-thread queue, so steps posted
 * there can complete. The remaining helpers read back what the commands left in the fake host and
 * the shared web-view state.
 */
#include "web_view/portal_fixture.h"

#include "auth/windows.h"
#include "core/server_origin.h"
#include "web_view/web_view_state.h"

namespace velmo::account_test {

using namespace std::chrono_literals;

PortalFixture::PortalFixture() {
  app.provide<platform::UrlOpener>(opener);
  service = std::make_unique<test::AccountService>(*provider, portal());
  platform::WindowSettings main;
  main.label = "main";
  main.url = platform::local_page_url("index.html");
  EXPECT_TRUE(host->create_window(std::move(main)));
}

std::string PortalFixture::portal() const { return core::server_origin().value_or(""); }

void PortalFixture::sign_in() {
  hold_session();
  service->add_session(std::string(token_a));
}

core::CommandAnswer PortalFixture::call(core::SyncBody body, std::string_view name, Json args) {
  const core::CommandContext context{app, name, args, "main"};
  return body(context);
}

core::CommandAnswer PortalFixture::call(core::AsyncBody body, std::string_view name, Json args) {
  // The lambda borrows body, name and args by reference; get() below waits for the task, so they
  // outlive it.
  auto answer = std::async(std::launch::async, [&] {
    const core::CommandContext context{app, name, args, "main"};
    return run(body(context));
  });
  // Waiting on the future without pumping would block a command that needs the main thread.
  EXPECT_TRUE(main_thread->pump_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 10s));
  return answer.get();
}

core::CommandAnswer PortalFixture::open(const std::string& path) {
  return call(web_view::dudadu_web_open, "dudadu_web_open",
              Json{{"path", path}, {"bounds", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}}});
}

const platform::FakeWebViewHost::FakeChildView* PortalFixture::view() const {
  return host->child(web_view::portal_view_label);
}

std::vector<platform::FakeWebViewHost::EmittedEvent> PortalFixture::events_named(std::string_view name) const {
  std::vector<platform::FakeWebViewHost::EmittedEvent> found;
  for (auto& event : host->emitted()) {
    if (event.event == name) found.push_back(event);
  }
  return found;
}

bool PortalFixture::web_signed_in() const {
  // A poisoned state cannot be locked and reads as signed out.
  auto record = web_view::web_view_state(app).lock();
  return record && record->web_signed_in;
}

}  // namespace velmo::account_test
