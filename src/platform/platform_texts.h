// The texts of the platform layer a user reads; a prefix is followed by the system's text.
#pragma once

#include <string>
#include <string_view>

#include "common/product.h"

namespace velmo::platform {

// Launch at login (the XDG autostart entry).
inline constexpr std::string_view autostart_not_written_prefix = "Démarrage automatique non enregistré : ";
inline constexpr std::string_view autostart_not_removed_prefix = "Démarrage automatique non retiré : ";
inline constexpr std::string_view autostart_unreadable_prefix = "Démarrage automatique illisible : ";
inline constexpr std::string_view autostart_folder_not_created_prefix = "Dossier de démarrage impossible à créer : ";
inline constexpr std::string_view no_home_folder_text =
    "dossier personnel inconnu (ni XDG_CONFIG_HOME ni HOME ne nomment un dossier absolu)";

// Desktop notifications.
inline constexpr std::string_view desktop_notifications_unavailable_text = "Notifications du bureau indisponibles.";
inline constexpr std::string_view notification_not_created_text = "Notification non créée.";
inline constexpr std::string_view notification_not_shown_prefix = "Notification non affichée : ";
inline constexpr std::string_view notifications_stopped_text = "Notifications arrêtées.";
inline constexpr std::string_view too_many_notifications_text = "Trop de notifications en attente.";

// The status-bar icon.
inline constexpr std::string_view no_status_bar_text = "Aucune zone d’icônes dans la barre d’état.";
inline constexpr std::string_view icon_image_incorrect_text = "Image d’icône incorrecte.";
inline constexpr std::string_view icon_image_not_written_text = "Image d’icône non écrite.";
inline constexpr std::string_view icon_already_built_text = "Icône déjà créée.";
inline constexpr std::string_view icon_refused_text = "Icône refusée par le système.";
// The folder of the icon's image; its path follows the prefix.
inline constexpr std::string_view icon_folder_prefix = "Dossier de l’image d’icône inutilisable : ";

// Programs and restarts.
inline constexpr std::string_view program_not_started_prefix = "Programme non démarré : ";
inline constexpr std::string_view restart_impossible_prefix = "Redémarrage impossible : ";

// Opening an address.
inline constexpr std::string_view address_incorrect_text = "Adresse incorrecte.";
inline constexpr std::string_view no_application_for_address_text = "Aucune application pour ouvrir cette adresse.";

// The single running copy.
inline constexpr std::string_view runtime_folder_not_created_prefix = "Dossier d’exécution impossible à créer : ";
inline constexpr std::string_view runtime_folder_unreadable_prefix = "Dossier d’exécution illisible : ";
inline constexpr std::string_view runtime_folder_incorrect_text = "Dossier d’exécution incorrect.";
inline constexpr std::string_view runtime_folder_foreign_text = "Dossier d’exécution d’un autre utilisateur.";
inline constexpr std::string_view runtime_folder_too_open_prefix = "Dossier d’exécution trop ouvert : ";
// The web engine's stores; the folder's path follows the prefix.
inline constexpr std::string_view engine_data_folder_prefix = "Dossier de données du moteur web inutilisable : ";
inline constexpr std::string_view engine_cache_folder_prefix = "Dossier de cache du moteur web inutilisable : ";
inline constexpr std::string_view folder_not_absolute_text = "chemin non absolu";
inline constexpr std::string_view folder_in_the_way_text = "un autre élément occupe sa place";
inline constexpr std::string_view instance_path_too_long_text = "Chemin d’instance trop long.";
inline constexpr std::string_view instance_lock_not_opened_prefix = "Verrou d’instance impossible à ouvrir : ";
inline constexpr std::string_view instance_not_announced_prefix = "Instance impossible à annoncer : ";
inline constexpr std::string_view instance_lock_unavailable_prefix = "Verrou d’instance indisponible : ";
// The claim's error when another copy holds the instance but does not take the hand-over.
inline const std::string instance_not_answering_text =
    std::string(product_name) + " est déjà ouvert mais ne répond pas.";

}  // namespace velmo::platform
