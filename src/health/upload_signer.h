// How the health upload signs its request with the device key, which the agent owns. The
// agent places its loader with provide_upload_signer; until then every upload answers that
// the device has no identity, as an unenrolled computer would.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app.h"

namespace velmo::health {

inline constexpr std::string_view no_device_key_text = "Identité appareil absente ; aucune rotation automatique.";

// Signs a message with the loaded device key: the raw 64-byte Ed25519 signature.
using MessageSigner = std::function<std::string(std::string_view message)>;

struct UploadSigner {
  // The device key that matches the enrolled public key (standard base64 of its
  // SubjectPublicKeyInfo), as a signer that lives for one upload; or the key's French
  // error text. Blocking (the key store).
  std::function<std::expected<MessageSigner, std::string>(const core::App&, std::string_view public_key)> load_key;
};

inline void provide_upload_signer(core::App& app, UploadSigner signer) {
  app.provide(std::make_shared<UploadSigner>(std::move(signer)));
}

// The placed loader's answer, or no_device_key_text when none was placed.
inline std::expected<MessageSigner, std::string> load_upload_key(const core::App& app, std::string_view public_key) {
  const auto* signer = app.find<UploadSigner>();
  if (signer == nullptr || !signer->load_key) return std::unexpected(std::string(no_device_key_text));
  return signer->load_key(app, public_key);
}

}  // namespace velmo::health
