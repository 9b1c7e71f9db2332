// The desktop session for tests: an X11 session with a compositor unless the test says
// otherwise.
#pragma once

#include <atomic>

#include "platform/desktop_session.h"

namespace velmo::platform {

class FakeDesktopSession final : public DesktopSession {
 public:
  DisplayServer display_server() const override { return server.load(); }
  bool composited() const override { return is_composited.load(); }

  std::atomic<DisplayServer> server{DisplayServer::X11};
  std::atomic<bool> is_composited{true};
};

}  // namespace velmo::platform
