#include "platform/linux/secret_key_store.h"

#include <mutex>
#include <string>

#include <libsecret/secret.h>

#include "common/crypto.h"

namespace velmo::platform {
namespace {

constexpr int status_locked = -25308;  // errSecInteractionNotAllowed

// Items are matched on their two attributes only, whichever schema name wrote them.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &schema;
}

// Add is "look up, then store only when absent"; within the process nothing may come
// between the two, or a concurrent add would replace the item just created.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

int status_of(const GError* error) {
  if (error != nullptr && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return status_locked;
  return key_store_unavailable;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

KeyStoreFind lookup(const std::string& service, const std::string& account) {
  ErrorHolder failure;
  SecretValue* value = secret_password_lookup_binary_sync(generic_schema(), nullptr, &failure.error, "service",
                                                          service.c_str(), "account", account.c_str(), nullptr);
  if (failure.error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return {KeyStoreFind::Outcome::Failed, std::nullopt, status_of(failure.error)};
  }
  if (value == nullptr) return {KeyStoreFind::Outcome::NotFound, std::nullopt, key_store_item_not_found};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  KeyStoreFind found{KeyStoreFind::Outcome::Found, std::nullopt, key_store_ok};
  if (bytes != nullptr) found.data.emplace(bytes, length);
  secret_value_unref(value);
  return found;
}

bool store(const std::string& service, const std::string& account, std::string_view secret, int& status) {
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  const std::string label = service + " (" + account + ")";
  ErrorHolder failure;
  const gboolean stored = secret_password_store_binary_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                            value, nullptr, &failure.error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
  secret_value_unref(value);
  status = stored ? key_store_ok : status_of(failure.error);
  return stored && failure.error == nullptr;
}

}  // namespace

KeyStoreFind SecretServiceKeyStore::find(std::string_view service, std::string_view account) {
  return lookup(std::string(service), std::string(account));
}

KeyStoreAdd SecretServiceKeyStore::add(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string service_text(service);
  const std::string account_text(account);
  std::lock_guard held(store_mutex());
  KeyStoreFind existing = lookup(service_text, account_text);
  // Only the item's presence matters here; its secret is not kept.
  if (existing.data) crypto::wipe(*existing.data);
  if (existing.outcome == KeyStoreFind::Outcome::Found)
    return {KeyStoreAdd::Outcome::Duplicate, key_store_duplicate_item};
  if (existing.outcome == KeyStoreFind::Outcome::Failed) return {KeyStoreAdd::Outcome::Failed, existing.status};
  int status = key_store_ok;
  if (!store(service_text, account_text, secret, status)) return {KeyStoreAdd::Outcome::Failed, status};
  return {KeyStoreAdd::Outcome::Ok, key_store_ok};
}

KeyStoreUpdate SecretServiceKeyStore::update(std::string_view service, std::string_view account,
                                             std::string_view secret) {
  const std::string service_text(service);
  const std::string account_text(account);
  std::lock_guard held(store_mutex());
  KeyStoreFind existing = lookup(service_text, account_text);
  if (existing.data) crypto::wipe(*existing.data);
  if (existing.outcome == KeyStoreFind::Outcome::NotFound) {
    return {KeyStoreUpdate::Outcome::Failed, key_store_item_not_found};
  }
  if (existing.outcome == KeyStoreFind::Outcome::Failed) return {KeyStoreUpdate::Outcome::Failed, existing.status};
  int status = key_store_ok;
  // Storing under the same attributes replaces the item's secret.
  if (!store(service_text, account_text, secret, status)) return {KeyStoreUpdate::Outcome::Failed, status};
  return {KeyStoreUpdate::Outcome::Ok, key_store_ok};
}

bool SecretServiceKeyStore::remove(std::string_view service, std::string_view account) {
  const std::string service_text(service);
  const std::string account_text(account);
  std::lock_guard held(store_mutex());
  ErrorHolder failure;
  const gboolean removed = secret_password_clear_sync(generic_schema(), nullptr, &failure.error, "service",
                                                      service_text.c_str(), "account", account_text.c_str(), nullptr);
  return removed && failure.error == nullptr;
}

}  // namespace velmo::platform
