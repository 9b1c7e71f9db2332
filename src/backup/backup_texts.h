// The texts of the backup a user reads.
#pragma once

#include <string_view>

namespace velmo::backup {

inline constexpr std::string_view choose_folders_first_text = "Choisissez d’abord les dossiers à sauvegarder.";
inline constexpr std::string_view sending_unavailable_text = "Envoi indisponible.";
inline constexpr std::string_view sign_in_to_back_up_text = "Connectez-vous avec votre Velmo ID pour sauvegarder.";
inline constexpr std::string_view backup_not_included_text =
    "La sauvegarde Velmo n’est pas comprise dans vos services.";
inline constexpr std::string_view folders_unreadable_text = "Lecture des dossiers impossible.";
inline constexpr std::string_view backup_interrupted_text = "Sauvegarde interrompue.";
inline constexpr std::string_view renew_sign_in_text = "Votre connexion Velmo ID doit être renouvelée.";
inline constexpr std::string_view velmo_unreachable_text = "Velmo est injoignable : vérifiez la connexion internet.";
inline constexpr std::string_view default_computer_name_text = "Mon ordinateur";

inline constexpr std::string_view already_running_text = "Une sauvegarde est déjà en cours.";
inline constexpr std::string_view refused_default_text = "Envoi refusé par Velmo.";

// The report of a completed run: the count of files not backed up, then each folder that
// could not be opened, with its label and its reason.
inline constexpr std::string_view not_backed_up_after_count =
    " fichier(s) n’ont pas pu être sauvegardés (ouverts, trop gros ou illisibles).";
inline constexpr std::string_view unopened_folder_before_label = "Le dossier « ";
inline constexpr std::string_view unopened_folder_after_label = " » n’a pas pu être ouvert : ";
inline constexpr std::string_view unopened_folder_after_reason = ".";
// The folders below the chosen ones that could not be read: their count, then the first.
inline constexpr std::string_view unread_folders_after_count = " dossier(s) n’ont pas pu être lus (dont « ";
inline constexpr std::string_view unread_folders_after_first = " »).";

// Why a chosen folder could not be opened.
inline constexpr std::string_view access_denied_reason = "accès refusé";
inline constexpr std::string_view folder_not_found_reason = "dossier introuvable";
inline constexpr std::string_view not_a_folder_reason = "ce n’est pas un dossier";
inline constexpr std::string_view symlink_loop_reason = "lien symbolique en boucle";
inline constexpr std::string_view too_many_open_files_reason = "trop de fichiers ouverts";
inline constexpr std::string_view read_error_reason = "erreur de lecture";

}  // namespace velmo::backup
