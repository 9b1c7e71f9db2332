/*
 * Seals small secrets under one key kept in the platform key store and writes an identity file in
 * that sealed form. Sealing and opening both run through with_protection_key, which fetches the
 * key, or creates it when none exists, for that single operation. Storing an identity seals it,
 * opens the result again as a check, and only then replaces the file through a temporary sibling.
 * The overloads taking an App fetch its key store and forward to the ones above.
 */
#include "core/protected_block.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.h"
#include "build_config.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/uuid.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

// The result carries only the error side, so one helper serves functions returning a string and
// functions returning nothing.
std::unexpected<std::string> fail(std::string_view text) { return Failure(text); }

// Two operations that both find no key must not each create one: the second would either
// replace the first key (breaking every block sealed under it) or fail. Creation runs under
// this lock and looks again before adding.
std::mutex& creation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// What a lookup means; nullopt for "no item", which the caller may answer by creating one.
std::optional<std::expected<std::string, std::string>> key_from_lookup(platform::KeyStoreFind found) {
  using Outcome = platform::KeyStoreFind::Outcome;
  if (found.outcome == Outcome::NotFound) return std::nullopt;
  // A failed lookup must not look like a missing key: nullopt here would make the caller create a
  // second key while the first may still exist.
  if (found.outcome == Outcome::Failed || !found.data) {
    if (found.data) crypto::wipe(*found.data);
    return fail(key_store_unavailable_text);
  }
  // An item of the wrong length is an error rather than "no item", so it is never answered by
  // creating a key.
  if (found.data->size() != protection_key_bytes) {
    crypto::wipe(*found.data);
    return fail(key_store_key_invalid_text);
  }
  return std::move(*found.data);
}

std::expected<std::string, std::string> create_protection_key(platform::KeyStore& store) {
  const ProtectionKeyQuery query = protection_key_query();
  // Held across both the second lookup and the add, so a thread that waited here finds the key the
  // previous one stored. The mutex covers this process only; the outcome of add settles a race
  // with another process.
  std::lock_guard held(creation_mutex());
  if (auto existing = key_from_lookup(store.find(query.service, query.account))) return std::move(*existing);

  std::optional<std::string> key = crypto::random_bytes(protection_key_bytes);
  if (!key) return fail(key_store_key_refused_text);
  const platform::KeyStoreAdd added = store.add(query.service, query.account, *key);
  if (added.outcome == platform::KeyStoreAdd::Outcome::Ok) return std::move(*key);
  // This key was not stored, so nothing may be sealed with it; it is wiped before either remaining
  // path.
  crypto::wipe(*key);
  if (added.outcome == platform::KeyStoreAdd::Outcome::Failed) return fail(key_store_key_refused_text);
  // Someone else (another process) made the key meanwhile: use theirs, never replace it.
  if (auto existing = key_from_lookup(store.find(query.service, query.account))) return std::move(*existing);
  return fail(key_store_key_refused_text);
}

// Runs `use` with the protection key and wipes the key afterwards.
template <class Use>
auto with_protection_key(platform::KeyStore& store, Use&& use) -> decltype(use(std::declval<const std::string&>())) {
  // `use` must return an expected with a string error, since a failed key lookup is returned
  // through the same type. Its result must not refer to the key, which is wiped before the result
  // reaches the caller.
  auto key = protection_key(store);
  if (!key) return std::unexpected(std::move(key.error()));
  auto result = use(*key);
  crypto::wipe(*key);
  return result;
}

}  // namespace

ProtectionKeyQuery protection_key_query() { return {build::bundle_identifier, protection_key_account}; }

std::expected<std::string, std::string> protection_key(platform::KeyStore& store) {
  const ProtectionKeyQuery query = protection_key_query();
  // Once the key exists, this lookup answers without taking the creation lock.
  if (auto existing = key_from_lookup(store.find(query.service, query.account))) return std::move(*existing);
  return create_protection_key(store);
}

std::expected<std::string, std::string> protect_block(platform::KeyStore& store, std::string_view plaintext) {
  // Checked before the key store is touched, so a refused plaintext never causes a key to be
  // created.
  if (plaintext.empty() || plaintext.size() > protected_block_max_plaintext) return fail(key_block_invalid_text);
  return with_protection_key(store, [&](const std::string& key) -> std::expected<std::string, std::string> {
    // Every seal needs a fresh nonce: repeating one under the same key breaks both the secrecy and
    // the authenticity of GCM.
    const std::optional<std::string> nonce = crypto::random_bytes(protected_block_nonce_bytes);
    if (!nonce) return fail(identity_protection_unavailable_text);
    std::optional<crypto::GcmSealed> sealed = crypto::aes256gcm_seal(key, *nonce, plaintext);
    // unprotect_block finds the tag by counting back from the end, so a tag of another length
    // would shift every boundary.
    if (!sealed || sealed->tag.size() != protected_block_tag_bytes) return fail(identity_protection_unavailable_text);
    std::string block;
    block.reserve(plaintext.size() + protected_block_overhead);
    block.append(protected_block_magic).append(*nonce).append(sealed->ciphertext).append(sealed->tag);
    crypto::wipe(sealed->ciphertext);
    return block;
  });
}

std::expected<std::string, std::string> unprotect_block(platform::KeyStore& store, std::string_view block) {
  // The lower bound also keeps the size subtractions below from wrapping around.
  if (block.size() < protected_block_overhead || block.size() > protected_block_max_bytes ||
      !block.starts_with(protected_block_magic)) {
    return fail(protected_block_invalid_text);
  }
  return with_protection_key(store, [&](const std::string& key) -> std::expected<std::string, std::string> {
    // For a 64-byte block the nonce is bytes 4 to 15, the ciphertext bytes 16 to 47 and the tag
    // bytes 48 to 63.
    const std::string_view nonce = block.substr(protected_block_magic.size(), protected_block_nonce_bytes);
    const std::string_view tag = block.substr(block.size() - protected_block_tag_bytes);
    const std::string_view ciphertext = block.substr(protected_block_magic.size() + protected_block_nonce_bytes,
                                                     block.size() - protected_block_overhead);
    std::optional<std::string> plaintext = crypto::aes256gcm_open(key, nonce, ciphertext, tag);
    if (!plaintext) return fail(identity_protection_unavailable_text);
    return std::move(*plaintext);
  });
}

std::expected<void, std::error_code> restrict_to_owner(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

std::filesystem::path protected_temporary_path(const std::filesystem::path& path, std::string_view hex32) {
  std::filesystem::path temporary = path;
  // Only the extension changes, so the temporary file stays in the target's folder and the later
  // rename does not cross file systems.
  temporary.replace_extension("tmp-" + std::string(hex32));
  return temporary;
}

std::expected<void, std::string> store_protected_identity(platform::KeyStore& store, const std::filesystem::path& path,
                                                          std::string_view secret) {
  const auto block = protect_block(store, secret);
  if (!block) return std::unexpected(block.error());
  // Opening looks the key up again, so this also shows that the key store returns a key that fits
  // the block before the old file is replaced.
  auto opened = unprotect_block(store, *block);
  if (!opened) return std::unexpected(opened.error());
  const bool same = crypto::constant_time_equal(*opened, secret);
  crypto::wipe(*opened);
  if (!same) return fail(protection_check_failed_text);

  // A new name for each call keeps two concurrent stores from writing to the same temporary file.
  const std::optional<std::string> name = uuid_v4_simple();
  if (!name) return fail(identity_not_protected_text);
  const std::filesystem::path temporary = protected_temporary_path(path, *name);
  // The file is owner-only from its creation; restrict_to_owner still runs after.
  const PrivateWrite written = write_private_file(temporary, *block, false);
  if (written != PrivateWrite::Written) {
    // A half-written temporary file is of no use to anyone.
    if (written == PrivateWrite::Failed) ::unlink(temporary.c_str());
    return fail(identity_not_protected_text);
  }
  if (!restrict_to_owner(temporary)) {
    ::unlink(temporary.c_str());
    return fail(identity_permissions_failed_text);
  }
  // The rename comes last, after the contents and permissions are settled; a failure in any
  // earlier step leaves the existing file at `path` as it was.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail(identity_not_kept_text);
  }
  // The rename changes the folder's entries rather than the file's contents, so it is the folder
  // that is synced here.
  sync_folder(path.parent_path());
  return {};
}

std::expected<std::string, std::string> protect_block(const App& app, std::string_view plaintext) {
  return protect_block(app.get<platform::KeyStore>(), plaintext);
}

std::expected<std::string, std::string> unprotect_block(const App& app, std::string_view block) {
  return unprotect_block(app.get<platform::KeyStore>(), block);
}

std::expected<void, std::string> store_protected_identity(const App& app, const std::filesystem::path& path,
                                                          std::string_view secret) {
  return store_protected_identity(app.get<platform::KeyStore>(), path, secret);
}

}  // namespace velmo::core
