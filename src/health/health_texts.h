// The texts of the health, notifications, preferences and speed test a user reads.
#pragma once

#include <string_view>

namespace velmo::health {

// The main window's sections a notice or a menu entry opens.
inline constexpr std::string_view home_section = "Accueil";
// These names are data as well as text: each stored notice carries its section, and
// is_notice_section compares it byte for byte. After a rewording, even of one accent,
// load_notification_center drops the stored notices that still hold the old spelling.
inline constexpr std::string_view storage_section = "Stockage";
inline constexpr std::string_view protection_section = "Protection";
inline constexpr std::string_view assistance_section = "Assistance";
inline constexpr std::string_view backups_section = "Sauvegardes";
inline constexpr std::string_view settings_section = "Paramètres";
inline constexpr std::string_view notifications_section = "Notifications";

// Shared state that could not be read.
inline constexpr std::string_view health_unavailable_text = "Santé indisponible.";
inline constexpr std::string_view preferences_unavailable_text = "Préférences indisponibles.";
// load_notification_center answers this when the shared centre cannot be locked, not when its file
// is missing or refused; those cases start with an empty centre.
inline constexpr std::string_view notifications_unavailable_text = "Notifications indisponibles.";
inline constexpr std::string_view state_unavailable_text = "État indisponible.";
inline constexpr std::string_view state_too_large_text = "État local trop volumineux.";
inline constexpr std::string_view state_not_written_text = "État local non enregistré.";

// The collection of the computer's facts.
inline constexpr std::string_view memory_unavailable_text = "Mémoire indisponible.";
inline constexpr std::string_view version_unavailable_text = "Version de Linux indisponible.";
inline constexpr std::string_view volumes_unavailable_text = "Liste des volumes indisponible.";
inline constexpr std::string_view storage_unavailable_text = "Inventaire du stockage indisponible.";
inline constexpr std::string_view collection_unavailable_text = "La collecte Linux est momentanément indisponible.";
// Also the answer of signed_exchange when no nonce can be made for the upload.
inline constexpr std::string_view collection_invalid_text = "Collecte invalide.";

// The cloud folders of the storage inventory.
inline constexpr std::string_view onedrive_business_name = "OneDrive (professionnel)";
inline constexpr std::string_view on_demand_files_text =
    "Fichiers à la demande : l’application du service les télécharge à l’ouverture";
inline constexpr std::string_view synced_by_icloud_text = "Synchronisé par iCloud";
inline constexpr std::string_view synced_folder_text = "Dossier synchronisé sur cet ordinateur";
inline constexpr std::string_view desktop_on_demand_files_text =
    "Fichiers à la demande : le bureau les télécharge à l’ouverture";

// Sending the health record; the refusal wraps the status code.
inline constexpr std::string_view system_clock_invalid_text = "Horloge système invalide.";
// The parenthesis opened here is closed by health_refused_after_status, so the two must change
// together: status 503 reads "Supervision refusée par Velmo (503).".
inline constexpr std::string_view health_refused_before_status = "Supervision refusée par Velmo (";
inline constexpr std::string_view health_refused_after_status = ").";
// Stands for an exchange without a status, where no answer head came back. Once a status is known,
// one of the texts below or the refusal is used instead.
inline constexpr std::string_view health_transport_text = "Connexion santé indisponible. Nouvelle tentative prévue.";
// Chosen for status 426 alone, which signed_exchange tests before it falls back to the general
// refusal.
inline constexpr std::string_view health_outdated_text =
    "Cette version de Mon Velmo est trop ancienne pour ce serveur. Installez la version compatible.";
// A success status arrived but its body could not be read, for a reason other than its size.
inline constexpr std::string_view health_unreadable_text = "Réponse santé indisponible.";
// Used on two paths: the HTTP client stops at the size cap, or the body it hands over is still
// longer than health_answer_max_bytes.
inline constexpr std::string_view health_too_large_text = "Réponse santé trop volumineuse.";
// The body was read but is not strict JSON; a well-formed answer with wrong members gets
// health_contract_text.
inline constexpr std::string_view health_invalid_text = "Réponse santé invalide.";
inline constexpr std::string_view health_contract_text = "Contrat santé incompatible.";
// Covers both a signer that returns nothing and one that returns an empty signature. The comment
// on send_health_upload_signed quotes this wording, so keep the two alike.
inline constexpr std::string_view health_signature_text = "Signature santé impossible. Nouvelle tentative prévue.";

// Preferences.
inline constexpr std::string_view unreadable_preferences_text = "Préférences locales illisibles ; partage suspendu.";
inline constexpr std::string_view invalid_preferences_text = "Préférences invalides.";
// Login start is an XDG autostart entry.
inline constexpr std::string_view autostart_unavailable_text = "Démarrage automatique XDG indisponible.";
inline constexpr std::string_view autostart_not_applied_text = "Préférence de démarrage automatique XDG non appliquée.";
inline constexpr std::string_view preferences_need_account_text =
    "Connectez-vous avec Velmo ID pour enregistrer ces préférences.";

// Notifications: the catalogue's titles, then the commands' answers.
inline constexpr std::string_view test_toast_title = "Votre notification Velmo fonctionne.";
inline constexpr std::string_view background_title = "Mon Velmo continue de fonctionner en arrière-plan.";
// Titles are limited to 200 bytes, not characters, when they are posted and again when they are
// loaded. In UTF-8 an accented "ê" takes two bytes and a typographic apostrophe three, so a text
// is longer than it looks.
inline constexpr std::string_view update_ready_title = "Une mise à jour de Mon Velmo est prête";
// Shared by the BACKUP_STALE and BACKUP_FAILED catalogue entries, so the history cannot tell the
// two apart by title.
inline constexpr std::string_view backup_to_check_title = "Votre sauvegarde Velmo est à vérifier.";
inline constexpr std::string_view backup_not_configured_title = "Votre sauvegarde Velmo n’est pas encore configurée.";
// Serves as an identifier too: clear_consent_notices finds the notices to remove by comparing
// their title with this text. Notices stored under an earlier wording would no longer be matched.
inline constexpr std::string_view remote_consent_title = "Une intervention Velmo nécessite votre accord.";
inline constexpr std::string_view storage_warning_title = "L’espace disponible est à surveiller.";
inline constexpr std::string_view storage_critical_title = "Prévoir de libérer de l’espace sur cet ordinateur.";
// Paired in the catalogue with protection_section, so the notice opens that section of the window.
inline constexpr std::string_view protection_warning_title = "La protection de cet ordinateur est à vérifier.";
inline constexpr std::string_view notice_not_found_text = "Notification introuvable.";

// The status bar icon and the sections it opens.
inline constexpr std::string_view tooltip_idle_text = "Mon Velmo";
inline constexpr std::string_view tooltip_assistance_text = "Mon Velmo — Assistance Velmo en cours";
inline constexpr std::string_view section_incorrect_text = "Rubrique incorrecte.";
inline constexpr std::string_view navigation_unavailable_text = "Navigation indisponible.";

// The speed test.
inline constexpr std::string_view speedtest_running_text = "Un test de débit est déjà en cours.";
inline constexpr std::string_view speedtest_sign_in_text =
    "Connectez-vous avec votre Velmo ID pour tester la connexion.";
inline constexpr std::string_view speedtest_unavailable_text = "Test de débit indisponible.";
inline constexpr std::string_view speedtest_unreachable_text =
    "Velmo est injoignable : vérifiez la connexion internet.";
inline constexpr std::string_view speedtest_renew_text = "Votre connexion Velmo ID doit être renouvelée.";
inline constexpr std::string_view speedtest_not_measured_text = "La mesure n’a pas abouti. Réessayez dans un instant.";

}  // namespace velmo::health
