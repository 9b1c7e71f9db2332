// The account fixture with what the portal view needs: the main window on the fake web
// views, a recording URL opener, the provider's account service, and calls of the portal
// commands while this thread plays the main thread.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "support/account_fixture.h"
#include "core/command_table.h"
#include "platform/fake/url_opener.h"
#include "provider/account_service.h"
#include "web_view/portal_view.h"

namespace velmo::account_test {

class PortalFixture : public AccountFixture {
 protected:
  PortalFixture();
  // The provider stops before the service its routes call goes.
  ~PortalFixture() override { provider->stop(); }

  // The built-in origin, which the portal's addresses carry.
  std::string portal() const;
  // Holds a session the provider knows.
  void sign_in();

  // Runs a command body on the main thread (sync) or on the runtime while this thread
  // plays the main thread (async).
  core::CommandAnswer call(core::SyncBody body, std::string_view name, Json args = Json::object());
  core::CommandAnswer call(core::AsyncBody body, std::string_view name, Json args = Json::object());

  // dudadu_web_open for `path` with a fixed rectangle.
  core::CommandAnswer open(const std::string& path);
  const platform::FakeWebViewHost::FakeChildView* view() const;
  std::vector<platform::FakeWebViewHost::EmittedEvent> events_named(std::string_view name) const;
  bool web_signed_in() const;

  std::shared_ptr<platform::FakeUrlOpener> opener = std::make_shared<platform::FakeUrlOpener>();
  std::unique_ptr<test::AccountService> service;
};

}  // namespace velmo::account_test
