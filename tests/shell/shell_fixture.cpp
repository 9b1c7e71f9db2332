/*
 * Gives a test an App wired to a fake clock, a fake process and a fresh temporary folder, removed
 * at the end, and reads the recorded diagnostics back as plain copies.
 */
#include "shell/shell_fixture.h"

#include <cstdlib>

namespace velmo::shell_test {

ShellFixture::ShellFixture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-shell-XXXXXX").string();
  temp = mkdtemp(pattern.data());
  paths = std::make_shared<platform::FixedPaths>(temp / "data");
  app.provide<Clock>(clock);
  app.provide<platform::Paths>(paths);
  app.provide<platform::Process>(process);
  app.provide<core::Diagnostics>(std::make_shared<core::Diagnostics>());
}

ShellFixture::~ShellFixture() {
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

std::vector<core::DiagnosticRecord> ShellFixture::journal() const {
  // The guard lives until the records are copied into the result, so callers can go through them
  // without holding the lock.
  auto records = app.get<core::Diagnostics>().records.lock();
  if (!records) return {};
  return {records->begin(), records->end()};
}

std::vector<std::string> ShellFixture::journal_events() const {
  std::vector<std::string> events;
  for (const core::DiagnosticRecord& record : journal()) events.emplace_back(record.event);
  return events;
}

std::filesystem::path ShellFixture::data_folder() const { return *paths->app_data_folder(); }

}  // namespace velmo::shell_test
