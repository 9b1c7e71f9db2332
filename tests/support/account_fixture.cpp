/*
 * Assembles an App from fakes and a local provider for each test, and takes it apart again with
 * its temporary folder. Tests can place a session directly in the auth state with hold_session,
 * without going through a sign-in, then compare the state in memory from record with what
 * stored_session reads from disk through the same key store.
 */
#include "support/account_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "managed_states.h"
#include "core/protected_block.h"
#include "auth/session_restore.h"
#include "modules.h"

namespace velmo::account_test {

Json valid_profile(std::optional<std::string> space) {
  Json profile = Json::object();
  profile["user"] = {{"id", "u1"}, {"name", "Alice"}, {"email", "alice@example.test"}};
  for (const char* list : {"organizations", "services", "equipment", "devices", "entitlements", "permissions"}) {
    profile[list] = Json::array();
  }
  profile["technician"] = {{"available", true}};
  // Without a space the key is absent, not null.
  if (space) profile["activeSpace"] = {{"id", *space}};
  return profile;
}

AccountFixture::AccountFixture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmo-account-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own writable
  // buffer.
  temp = mkdtemp(pattern.data());
  paths = std::make_shared<platform::FixedPaths>(temp / "data");
  data_dir = *paths->app_data_folder();
  app.provide<Clock>(clock);
  app.provide<platform::Paths>(paths);
  app.provide<platform::KeyStore>(key_store);
  app.provide<platform::MainThread>(main_thread);
  velmo::place_managed_states(app);
  register_modules(app);
  app.provide<platform::WebViewHost>(host);
  app.provide<core::Runtime>(runtime);
  provider = test::Provider::start();
}

AccountFixture::~AccountFixture() {
  // A sign-in still waiting for its redirect ends, so the runtime can stop.
  if (auto state = auth::auth_state(app).lock(); state && state->login_cancel) state->login_cancel->store(true);
  // The runtime stops before the provider and the folder go, so its tasks do not lose either while
  // running. The lock taken above ended with its if statement and is not held here.
  runtime->stop();
  if (provider) provider->stop();
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}

auth::Credential AccountFixture::hold_session(std::uint64_t lifetime, std::optional<std::string> space,
                                              std::string_view token) {
  // The expiry counts in the fake clock's seconds: at 5,000 ms a lifetime of 60 gives 65. Only the
  // state in memory is set; no session file is written.
  auth::Credential credential{std::string(token), provider->origin(), now_secs() + lifetime, std::move(space)};
  auto state = auth::auth_state(app).lock();
  state->session = credential;
  state->signed_in = true;
  return credential;
}

auth::AuthRecord AccountFixture::record() const {
  auto state = auth::auth_state(app).lock();
  // Returns a copy, or a default record when the lock gives nothing.
  return state ? *state : auth::AuthRecord{};
}

std::filesystem::path AccountFixture::session_file() const { return data_dir / auth::stored_session_name; }

// A missing file, a block that does not open and a credential that does not parse all give
// nullopt, so a test cannot tell them apart here.
std::optional<auth::Credential> AccountFixture::stored_session() const {
  std::ifstream in(session_file(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto plain = core::unprotect_block(*key_store, sealed);
  if (!plain) return std::nullopt;
  auto credential = auth::parse_credential(*plain);
  if (!credential) return std::nullopt;
  return *credential;
}

}  // namespace velmo::account_test
