// Launch at login for tests: an in-memory switch, with failures on demand.
#pragma once

#include "platform/autostart.h"

namespace velmo::platform {

class FakeAutostart final : public Autostart {
 public:
  explicit FakeAutostart(AutostartSettings settings = {}) : settings(std::move(settings)) {}

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  AutostartSettings settings;
  bool enabled = false;
  bool fail_changes = false;
  bool fail_reads = false;
};

}  // namespace velmo::platform
