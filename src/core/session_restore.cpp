/*
 * Signs the user back in from the record kept on disk. The bytes go through a chain of checks:
 * size, unprotecting, JSON shape, token form, then origin and expiry; the first that fails ends
 * the restore. Only a record that was read in full and then refused for its token, origin or
 * expiry is deleted. The shared auth state is touched last, so a refused record leaves it
 * unchanged.
 */
#include "core/session_restore.h"

#include <iostream>
#include <system_error>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/protected_block.h"
#include "core/server_origin.h"

namespace velmo::core {
namespace {

void say(std::string_view message) { std::cerr << "Velmo ID: " << message << std::endl; }

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The last step of the restore for a record that must not stay: delete it.
void delete_stored_session(const std::filesystem::path& path) {
  std::error_code error;
  // remove also answers false when the file is already gone, but then sets no error, so nothing is
  // said.
  if (!std::filesystem::remove(path, error) && error) say("Connexion expirée non effacée.");
}

}  // namespace

bool is_session_token(std::string_view text) {
  // Testing the length first also refuses empty text, which the loop alone would accept.
  if (text.size() != 43) return false;
  for (const char c : text) {
    if (!is_token_character(c)) return false;
  }
  return true;
}

std::expected<auth::Credential, std::string> parse_credential(std::string_view bytes) {
  const std::string invalid = "invalid credential";
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid);
  const Json& record = *parsed;
  const auto token = record.find("token");
  const auto origin = record.find("origin");
  const auto expires = record.find("expires");
  // Each end() test must come before the dereference beside it. For "expires", -1, 1.5 and "10"
  // are all refused.
  if (token == record.end() || !token->is_string() || origin == record.end() || !origin->is_string() ||
      expires == record.end() || !expires->is_number_unsigned()) {
    return std::unexpected(invalid);
  }
  auth::Credential credential;
  credential.token = token->get<std::string>();
  credential.origin = origin->get<std::string>();
  credential.expires = expires->get<std::uint64_t>();
  // A missing key and a null both leave active_space at its default; any other non-text value
  // spoils the whole record.
  if (const auto space = record.find("activeSpace"); space != record.end() && !space->is_null()) {
    if (!space->is_string()) return std::unexpected(invalid);
    credential.active_space = space->get<std::string>();
  }
  return credential;
}

// Division rounds down: 1999 ms gives 1.
std::uint64_t unix_now_secs(const App& app) { return now_ms(app) / 1000; }

void restore_stored_session(const App& app) {
  const auto folder = app_data_folder(app);
  if (!folder) return say(folder.error());
  const std::filesystem::path path = *folder / stored_session_name;
  std::error_code error;
  // No file is the ordinary signed-out case, so it ends without a message.
  if (!std::filesystem::exists(path, error) || error) return;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // 16384 bytes pass, 16385 do not. The read below has the same cap because the file can grow
  // after this test.
  if (error || size > stored_session_max_bytes) return say("Connexion illisible.");
  auto block = read_file_capped(path, stored_session_max_bytes);
  if (!block) return say("Connexion illisible.");
  auto plaintext = unprotect_block(app, *block);
  if (!plaintext) return say(plaintext.error());
  auto credential = parse_credential(*plaintext);
  // Wiped before the result is looked at, so the decrypted bytes go on both outcomes; the
  // credential holds its own copies.
  crypto::wipe(*plaintext);
  if (!credential) return say("Connexion incorrecte.");
  if (!is_session_token(credential->token)) return delete_stored_session(path);
  const auto origin = server_origin();
  if (!origin) return say(origin.error());
  // The expiry second itself is too late: with expires 1000, the record is kept at 999 and deleted
  // at 1000.
  if (credential->origin != *origin || credential->expires <= unix_now_secs(app)) return delete_stored_session(path);
  auto state = auth::auth_state(app).lock();
  if (!state) return say("Connexion indisponible.");
  state->session = std::move(*credential);
  state->signed_in = true;
}

}  // namespace velmo::core
