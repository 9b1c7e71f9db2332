// The texts of the updates a user reads.
#pragma once

#include <string_view>

namespace velmo::updates {

inline constexpr std::string_view waiting_assistance_text = "La mise à jour attend la fin de votre assistance.";
inline constexpr std::string_view offline_text = "Le canal de mise à jour est momentanément indisponible.";
inline constexpr std::string_view channel_rule_text =
    "Cette mise à jour appartient à un autre canal ou possède une destination incorrecte.";
inline constexpr std::string_view download_refused_text =
    "Téléchargement refusé ou signature de mise à jour incorrecte.";
inline constexpr std::string_view install_failed_text = "L’installation n’a pas abouti. Relancez la vérification.";
// The compiler joins the two literals, so the space that ends the first one keeps the sentences
// apart. Unlike install_failed_text, this names a cause and does not suggest another check.
inline constexpr std::string_view install_refused_foreign_text =
    "L’installation n’a pas abouti : le dossier de Mon Velmo contient des éléments qu’il n’a pas installés. "
    "Rien n’a été supprimé.";
inline constexpr std::string_view bad_channel_text = "Canal de mise à jour incorrect.";
inline constexpr std::string_view check_running_text = "Une vérification est déjà en cours.";
inline constexpr std::string_view assistance_unavailable_text = "Assistance indisponible ; mise à jour suspendue.";
inline constexpr std::string_view finish_assistance_text =
    "Terminez votre assistance avant d’installer cette mise à jour.";
inline constexpr std::string_view no_pending_update_text = "Aucune mise à jour signée prête.";
inline constexpr std::string_view install_not_confirmed_text = "Installation non confirmée.";
// Reaches the page as a failure although the new version is in place, since that command answers
// only when no restart took place.
inline constexpr std::string_view installed_next_start_text =
    "La mise à jour est installée ; elle prendra effet au prochain démarrage de Mon Velmo.";
// update_snapshot answers this when it cannot lock the update record, so the page gets a text
// instead of a snapshot.
inline constexpr std::string_view updates_unavailable_text = "Mises à jour indisponibles.";
inline constexpr std::string_view updated_notice_title = "Mon Velmo est à jour";
// With 2.4.1 put between this and the next constant, the text reads "Version 2.4.1 installée
// automatiquement. Tout est prêt."; the spaces at the joins are part of the constants.
inline constexpr std::string_view updated_notice_before_version = "Version ";
inline constexpr std::string_view updated_notice_after_version = " installée automatiquement. Tout est prêt.";
inline constexpr std::string_view updated_notice_section = "Paramètres";

}  // namespace velmo::updates
