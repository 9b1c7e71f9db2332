// The sign-out: ends the session on this computer first (portal closed, assistance
// stopped, state emptied, the agent's remote session and the provider's notices dropped,
// the file deleted) and then asks the server to revoke the token.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/command_table.h"

namespace velmo::auth {

inline constexpr std::string_view file_not_erased_text =
    "Le fichier de connexion local n’a pas pu être effacé. Aucun accès local ne reste autorisé en mémoire.";
inline constexpr std::string_view revocation_unconfirmed_text =
    "Connexion locale effacée. La révocation serveur n’a pas été confirmée ; révoquez la session dans Mon Velmo si "
    "nécessaire.";
// When the data folder cannot be resolved: its text, then these.
inline constexpr std::string_view file_kept_text = "Le fichier de connexion local n’a pas pu être effacé.";
inline constexpr std::string_view revocation_not_confirmed_text =
    "La révocation serveur n’a pas été confirmée ; révoquez la session dans Mon Velmo si nécessaire.";

asio::awaitable<std::expected<void, std::string>> sign_out(const core::App& app);

asio::awaitable<core::CommandAnswer> dudadu_logout(const core::CommandContext& context);

}  // namespace velmo::auth
