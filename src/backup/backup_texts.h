// The texts of the backup a user reads.
#pragma once

#include <string_view>

namespace velmo::backup {

inline constexpr std::string_view choose_folders_first_text = "Choisissez d’abord les dossiers à sauvegarder.";
inline constexpr std::string_view sending_unavailable_text = "Envoi indisponible.";
inline constexpr std::string_view sign_in_to_back_up_text = "Connectez-vous avec votre Velmo ID pour sauvegarder.";
inline constexpr std::string_view backup_not_included_text = "La sauvegarde Velmo n’est pas comprise dans vos services.";
inline constexpr std::string_view folders_unreadable_text = "Lecture des dossiers impossible.";
inline constexpr std::string_view backup_interrupted_text = "Sauvegarde interrompue.";
inline constexpr std::string_view renew_sign_in_text = "Votre connexion Velmo ID doit être renouvelée.";
inline constexpr std::string_view velmo_unreachable_text = "Velmo est injoignable : vérifiez la connexion internet.";
inline constexpr std::string_view default_computer_name_text = "Mon ordinateur";

inline constexpr std::string_view already_running_text = "Une sauvegarde est déjà en cours.";
inline constexpr std::string_view refused_default_text = "Envoi refusé par Velmo.";

}  // namespace velmo::backup
