// An App on fakes with a runtime and the local provider (the account fixture), plus the
// backup and speed-test endpoints, a home folder of its own with the six standard folders
// and short waits, so runs and tests end quickly. Shared by the backup suite and care's
// speed-test, storage and schedule tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/account_fixture.h"
#include "provider/backup_routes.h"
#include "provider/speed_routes.h"

namespace velmo::care_test {

// While it lives, the process acts as the user "nobody" when the suite runs as root (as
// CI does), so folder permissions are checked as they are for a user: `tree` is given to
// nobody first. Changes nothing for a suite that does not run as root.
class WithoutRootPowers {
 public:
  explicit WithoutRootPowers(const std::filesystem::path& tree);
  ~WithoutRootPowers();
  WithoutRootPowers(const WithoutRootPowers&) = delete;
  WithoutRootPowers& operator=(const WithoutRootPowers&) = delete;

 private:
  bool dropped_ = false;
};

class CareAccountFixture : public account_test::AccountFixture {
 protected:
  CareAccountFixture();
  ~CareAccountFixture() override;

  // A connected session on the provider.
  void sign_in();
  // Writes `bytes` at home/<folder>/<relative>, making the folders on the way.
  std::filesystem::path write_file(const std::string& folder, const std::string& relative, const std::string& bytes);
  // Backups on, with these folder keys chosen.
  void choose(std::vector<std::string> keys);
  std::vector<std::string> emitted_phases(const std::string& event) const;
  std::vector<Json> emitted_payloads(const std::string& event) const;

  std::filesystem::path home;
  std::unique_ptr<test::BackupRoutes> backup_routes;
  std::unique_ptr<test::SpeedRoutes> speed_routes;
  test::SpeedKnobs speed_knobs;  // what the fixture sets; a test's changes start from it
};

}  // namespace velmo::care_test
