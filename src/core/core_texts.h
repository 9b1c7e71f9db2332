// The texts of the application core a user reads.
#pragma once

#include <string_view>

namespace velmo::core {

// The package's description.
inline constexpr std::string_view package_description_text = "Velmo Dudadu · Mon Velmo et assistance intégrée";

// A command whose body failed.
inline constexpr std::string_view internal_error_text = "Erreur interne.";

// The command line.
inline constexpr std::string_view automation_unavailable_text =
    "Mon Velmo : l'option --automation n'existe que dans les versions de test ; elle est ignorée.";

// The server origin and the HTTP client.
inline constexpr std::string_view invalid_origin_text = "Adresse Velmo invalide.";
inline constexpr std::string_view https_origin_required_text =
    "Velmo Remote exige une origine HTTPS valide ; HTTP local est réservé au développement.";
inline constexpr std::string_view http_client_unavailable_text = "Connexion Velmo indisponible.";

// The build information and the portal.
inline constexpr std::string_view build_label_text = "Version interne";
inline constexpr std::string_view portal_link_refused_text = "Lien Velmo incorrect.";
inline constexpr std::string_view portal_not_opened_text = "Mon Velmo n’a pas pu être ouvert.";

// The data folder; the resolver's or the system's text follows.
inline constexpr std::string_view data_folder_unresolved_prefix = "Impossible de déterminer le dossier Velmo Remote : ";
inline constexpr std::string_view data_folder_not_created_prefix = "Impossible de créer le dossier Velmo Remote : ";

// The diagnostics journal.
inline constexpr std::string_view diagnostics_unavailable_text = "Diagnostic indisponible.";

// The hand-offs left to the agent.
inline constexpr std::string_view no_agent_text = "État Velmo indisponible.";
inline constexpr std::string_view no_enrollment_text = "Association indisponible.";

// The main window and the status-bar icon; the menu's open and quit entries name the product
// after their verb.
inline constexpr std::string_view window_unavailable_text = "Fenêtre indisponible.";
inline constexpr std::string_view tray_icon_unavailable_text = "Icône indisponible.";
inline constexpr std::string_view tray_open_text = "Ouvrir ";
inline constexpr std::string_view tray_notifications_text = "Notifications";
inline constexpr std::string_view tray_assistance_text = "Assistance";
inline constexpr std::string_view tray_updates_text = "Vérifier les mises à jour";
inline constexpr std::string_view tray_preferences_text = "Paramètres";
inline constexpr std::string_view tray_quit_text = "Quitter ";

// Start-up notes on the standard error, followed by the failure's text.
inline constexpr std::string_view preferences_not_loaded_text = "Préférences Dudadu : ";
inline constexpr std::string_view single_instance_unavailable_text = "Instance unique indisponible : ";

// The protected blocks and the key store, which is the session's keyring (Secret Service).
// The answer when the key store fails or does not answer.
inline constexpr std::string_view key_store_unavailable_text =
    "Le trousseau de votre session (Secret Service) est indisponible.";
inline constexpr std::string_view key_block_invalid_text = "Bloc de clé invalide.";
inline constexpr std::string_view protected_block_invalid_text = "Bloc protégé invalide.";
inline constexpr std::string_view identity_protection_unavailable_text =
    "La protection de cette identité par le trousseau de votre session est indisponible.";
inline constexpr std::string_view key_store_key_invalid_text =
    "Clé du trousseau de votre session (Secret Service) invalide.";
inline constexpr std::string_view key_store_key_refused_text =
    "Le trousseau de votre session (Secret Service) a refusé la clé de protection.";
inline constexpr std::string_view protection_check_failed_text =
    "Vérification de la protection par le trousseau de votre session échouée.";
inline constexpr std::string_view identity_not_protected_text = "Impossible de protéger l’identité locale.";
inline constexpr std::string_view identity_permissions_failed_text = "Permissions de l’identité non protégées.";
inline constexpr std::string_view identity_not_kept_text = "Impossible de conserver l’identité protégée.";

}  // namespace velmo::core
