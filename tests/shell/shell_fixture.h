// An App with the fakes the shell's parts use: a fake clock, the journal in a temporary
// data folder, the fake plugins.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/app.h"
#include "core/diagnostics.h"
#include "platform/fake/fixed_paths.h"
#include "platform/fake/process.h"

namespace velmo::shell_test {

class ShellFixture : public ::testing::Test {
 protected:
  ShellFixture();
  ~ShellFixture() override;

  std::vector<core::DiagnosticRecord> journal() const;
  std::vector<std::string> journal_events() const;
  std::filesystem::path data_folder() const;

  std::filesystem::path temp;
  core::App app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::FixedPaths> paths;
  std::shared_ptr<platform::FakeProcess> process = std::make_shared<platform::FakeProcess>();
};

}  // namespace velmo::shell_test
