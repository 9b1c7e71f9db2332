#include "support/care_account_fixture.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "backup/backup_run.h"
#include "backup/backup_settings.h"
#include "health/speed_test.h"

namespace velmo::care_test {

WithoutRootPowers::WithoutRootPowers(const std::filesystem::path& tree) {
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no user nobody to drop root to");
  std::error_code ignored;
  (void)::lchown(tree.c_str(), nobody->pw_uid, nobody->pw_gid);
  for (std::filesystem::recursive_directory_iterator it(tree, ignored), end; it != end; it.increment(ignored)) {
    (void)::lchown(it->path().c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  // The C library changes every thread's identity, so the runtime's threads act as
  // nobody too; the saved identity stays root, which gives it back afterwards.
  if (::setegid(nobody->pw_gid) != 0 || ::seteuid(nobody->pw_uid) != 0) {
    throw std::runtime_error("cannot act as nobody");
  }
  dropped_ = true;
}

WithoutRootPowers::~WithoutRootPowers() {
  if (!dropped_) return;
  (void)::seteuid(0);
  (void)::setegid(0);
}

CareAccountFixture::CareAccountFixture() {
  std::filesystem::create_directories(data_dir);
  home = temp / "home";
  for (const char* folder : {"Documents", "Desktop", "Pictures", "Movies", "Music", "Downloads"}) {
    std::filesystem::create_directories(home / folder);
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("COMPUTERNAME", "Poste test", 1);
  backup_routes = std::make_unique<test::BackupRoutes>(*provider);
  speed_routes = std::make_unique<test::SpeedRoutes>(*provider);
  app.provide(std::make_shared<backup::BackupTimings>(
      backup::BackupTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)}));
  health::SpeedtestPhases phases;
  // Short phases, with a measured window that a loaded machine under the sanitizers
  // still fills: 1.4 s of download after a warm-up of 0.6 s, 2 s of upload. The volumes
  // are small as well: at full speed the test would take every core it can get (under
  // the sanitizers, mostly the copies and allocations of large bodies), and several
  // such tests side by side starve one another until no answer lands in its window.
  phases.download = std::chrono::milliseconds(2'000);
  phases.upload = std::chrono::milliseconds(2'000);
  phases.tick = std::chrono::milliseconds(100);
  phases.warm_up = std::chrono::milliseconds(600);
  phases.download_request_bytes = 1'000'000;
  phases.upload_buffer_bytes = 131'072;
  phases.first_slice_bytes = 16'384;
  app.provide(std::make_shared<health::SpeedtestPhases>(phases));
  speed_knobs.download_bytes_per_second = 1'000'000;
  speed_knobs.upload_answer_delay = std::chrono::milliseconds(20);
  speed_routes->set_knobs(speed_knobs);
}

CareAccountFixture::~CareAccountFixture() {
  runtime->stop();
  backup_routes.reset();
}

void CareAccountFixture::sign_in() {
  hold_session();
  auth::auth_state(app).lock()->connected = true;
}

std::filesystem::path CareAccountFixture::write_file(const std::string& folder, const std::string& relative,
                                                     const std::string& bytes) {
  const auto path = home / folder / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

void CareAccountFixture::choose(std::vector<std::string> keys) {
  (void)backup::update_backup_settings(app, [&keys](backup::Settings& settings) {
    settings.enabled = true;
    settings.folders = keys;
  });
}

std::vector<std::string> CareAccountFixture::emitted_phases(const std::string& event) const {
  std::vector<std::string> phases;
  for (const auto& payload : emitted_payloads(event)) phases.push_back(payload["phase"].get<std::string>());
  return phases;
}

std::vector<Json> CareAccountFixture::emitted_payloads(const std::string& event) const {
  std::vector<Json> payloads;
  for (const auto& emitted : host->emitted()) {
    if (emitted.event == event) payloads.push_back(emitted.payload);
  }
  return payloads;
}

}  // namespace velmo::care_test
