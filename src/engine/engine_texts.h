// The texts of the remote assistance engine a user reads.
#pragma once

#include <string_view>

namespace velmo::engine {

// Commands the build or the platform refuses.
inline constexpr std::string_view development_role_refusal = "Le rôle client ne peut pas être modifié en production.";
// Answers both probe_h264_encoder and capture_test_frame, which share one handler that looks at no
// argument.
inline constexpr std::string_view video_diagnostic_refusal =
    "Ce diagnostic vidéo est réservé à Mon Velmo pour Windows.";

// Shared state that could not be read.
inline constexpr std::string_view state_unavailable_text = "État indisponible.";
// This text and the next five are whole sentences with their own full stop, unlike the prefixes
// below, which end in a colon and a space.
inline constexpr std::string_view velmo_state_unavailable_text = "État Velmo indisponible.";
inline constexpr std::string_view remote_state_unavailable_text = "État Velmo Remote indisponible.";
inline constexpr std::string_view stop_state_unavailable_text = "État arrêt indisponible.";
inline constexpr std::string_view role_unavailable_text = "Rôle indisponible.";
inline constexpr std::string_view stop_unavailable_text = "Arrêt indisponible.";
inline constexpr std::string_view privacy_unavailable_text = "Confidentialité indisponible.";

// The device's identifier and signing key.
inline constexpr std::string_view read_id_failure_text = "Impossible de lire l'identifiant appareil : ";
// The closing space belongs to the prefix, so the reason is appended directly, with no separator
// added.
inline constexpr std::string_view write_id_failure_text = "Impossible d'enregistrer l'identifiant appareil : ";
inline constexpr std::string_view system_clock_invalid_text = "Horloge système invalide.";
// The wording tells the user that a missing identity is not replaced automatically, so it must
// stay in step with the key rules in device_key.h.
inline constexpr std::string_view identity_missing_text = "Identité appareil absente ; aucune rotation automatique.";
// This text uses the typographic apostrophe (three bytes in UTF-8) where the one above for writing
// the identifier uses the ASCII one; a byte comparison must use the exact spelling.
inline constexpr std::string_view identity_mismatch_text = "L’identité ne correspond plus à l’appareil associé.";
inline constexpr std::string_view random_source_unavailable_text = "Source aléatoire indisponible.";
inline constexpr std::string_view signature_impossible_text = "Signature Velmo impossible.";
inline constexpr std::string_view protected_identity_unreadable_text = "Identité protégée illisible.";
// A device key is a 32-byte seed, and DeviceKey accepts no other length.
inline constexpr std::string_view protected_key_size_invalid_text = "Taille de clé protégée invalide.";
inline constexpr std::string_view old_identity_unreadable_text = "Ancienne identité illisible.";
inline constexpr std::string_view old_key_invalid_text = "Ancienne clé invalide.";
inline constexpr std::string_view key_size_invalid_text = "Taille de clé invalide.";
// Two different seeds would mean two different public keys, so the text announces a refusal
// instead of a choice between them.
inline constexpr std::string_view identities_differ_text =
    "Les identités protégée et historique diffèrent ; aucune rotation automatique n’est autorisée.";
// The explicit migration is the one that VELMO_REMOTE_MIGRATE_LEGACY_KEY allows when it is exactly
// "true".
inline constexpr std::string_view development_key_left_text =
    "Une copie de la clé de développement subsiste ; terminer sa migration explicite avant production.";
inline constexpr std::string_view old_key_copy_left_text =
    "L’ancienne copie de clé doit être retirée avant production.";
inline constexpr std::string_view development_identity_unreadable_text = "Identité de développement illisible.";
inline constexpr std::string_view local_key_invalid_text = "Clé locale invalide.";
// The protected identity is sealed with the key the session's keyring (Secret Service) keeps.
inline constexpr std::string_view development_identity_to_migrate_text =
    "L’identité de développement doit être migrée explicitement vers la protection du trousseau de votre session "
    "avant production.";
inline constexpr std::string_view old_key_to_remove_text =
    "L’identité est protégée, mais l’ancienne clé doit être retirée explicitement.";
inline constexpr std::string_view identity_not_created_text =
    "Identité appareil impossible à créer : source aléatoire indisponible.";

// Why a kept file could not be read or written: the reason after a prefix's colon.
inline constexpr std::string_view file_missing_detail = "emplacement introuvable";
// Stands for both "permission denied" and "operation not permitted" in file_failure_detail.
inline constexpr std::string_view file_access_denied_detail = "accès refusé";
inline constexpr std::string_view file_is_folder_detail = "un dossier est à sa place";
inline constexpr std::string_view file_is_link_detail = "un lien symbolique est à sa place";
inline constexpr std::string_view file_not_regular_detail = "ce n’est pas un fichier ordinaire";
inline constexpr std::string_view file_disk_full_detail = "disque plein";
inline constexpr std::string_view file_read_only_detail = "disque en lecture seule";
// The fallback of file_failure_detail: an error code without a case of its own ends here, so the
// user still gets a French reason.
inline constexpr std::string_view file_system_error_detail = "erreur du disque";
// file_failure_detail never returns this reason or the next two, because they concern what a file
// holds and not the access to it.
inline constexpr std::string_view file_not_text_detail = "contenu illisible (texte UTF-8 invalide)";
inline constexpr std::string_view file_not_json_detail = "contenu JSON invalide";
// Chosen when the text is valid JSON but not a record, for example an empty list or an object
// without "deviceId".
inline constexpr std::string_view file_wrong_form_detail = "contenu d’une autre forme";

// The association with Velmo; each prefix is followed by the reason.
inline constexpr std::string_view other_environment_text =
    "L’association appartient à un autre environnement Velmo. Utilisez la version correspondante.";
// With a reason it reads, for example, "Impossible de lire l'association Velmo : accès refusé";
// the reasons carry no full stop.
inline constexpr std::string_view enrollment_unreadable_prefix = "Impossible de lire l'association Velmo : ";
// Reached in two ways: the reader's own size cap, or the system's "file too large" error.
inline constexpr std::string_view file_too_large_detail = "fichier trop volumineux";
// Followed by either the invalid JSON reason or the wrong form reason, never by the parser's
// technical text.
inline constexpr std::string_view enrollment_invalid_prefix = "Association Velmo locale invalide : ";
inline constexpr std::string_view agent_only_enrolls_text = "Seul l’Agent peut associer cet ordinateur.";
// Given whenever a valid record for this origin is already stored; enroll_agent does not replace
// it.
inline constexpr std::string_view already_enrolled_text = "Cet appareil est déjà associé à Velmo.";
// Covers a wrong length as well as a wrong character: 63 hexadecimal digits, or 64 characters with
// a "g" among them.
inline constexpr std::string_view enrollment_code_invalid_text = "Le code d'association Velmo est invalide.";
// One text for two failures: a public key that cannot be derived and a signature that cannot be
// made.
inline constexpr std::string_view enrollment_signature_impossible_text = "Signature de l'association Velmo impossible.";
// The limit counts bytes, not characters: a name of 60 "é" takes 120 bytes and is refused.
inline constexpr std::string_view device_name_too_long_text = "Le nom de l'appareil est trop long.";
// Used only when no HTTP status was obtained; once there is a status, the refusal or invalid
// answer texts apply.
inline constexpr std::string_view server_unreachable_prefix = "Impossible de joindre le serveur Velmo : ";
// Given for every status other than 201, so a server error such as 500 reads the same as an
// expired code.
inline constexpr std::string_view enrollment_refused_text =
    "L'association a été refusée par Velmo. Vérifiez que le code est valide et non expiré.";
inline constexpr std::string_view enrollment_answer_invalid_prefix = "Réponse d'association Velmo invalide : ";
// Opens with the same words as the prefix above but is a complete sentence, so nothing is appended
// to it.
inline constexpr std::string_view device_id_too_long_text =
    "Réponse d'association Velmo invalide : identifiant d'appareil trop long.";
// For a "deviceId" that is present but blank; a missing member is reported through the invalid
// answer prefix instead.
inline constexpr std::string_view no_device_id_text = "Velmo n'a retourné aucun identifiant d'appareil.";
inline constexpr std::string_view enrollment_not_written_prefix = "Impossible d'enregistrer l'association Velmo : ";

// The capture gates.
inline constexpr std::string_view window_must_be_visible_text =
    "La fenêtre Mon Velmo doit être visible pendant l’assistance.";
inline constexpr std::string_view computer_not_enrolled_text = "Cet ordinateur n’est pas associé à Velmo.";
inline constexpr std::string_view sign_in_and_authorization_text =
    "La connexion Velmo ID et l’autorisation de cet ordinateur doivent être vérifiées.";
inline constexpr std::string_view clock_invalid_text = "Horloge invalide.";
// Names all the conditions together, so the text alone does not tell which one failed.
inline constexpr std::string_view capture_refused_text =
    "La capture exige l’Agent, une liaison récente et une session ACTIVE autorisée, non arrêtée et non masquée.";

// Stopping and resuming the assistance here.
inline constexpr std::string_view no_assistance_to_stop_text = "Aucune assistance à arrêter.";
inline constexpr std::string_view no_active_agent_session_text = "Aucune session Agent ACTIVE.";
inline constexpr std::string_view stopped_cannot_resume_text = "Une assistance arrêtée ne peut pas reprendre.";
// Says two separate things: the capture is already off, and only the memory of the stop across a
// restart is lacking. Wording that suggested a failed stop would mislead the user.
inline constexpr std::string_view stop_not_kept_text =
    "La capture est coupée, mais son arrêt ne peut pas être conservé après redémarrage.";

// The marker that keeps a local stop across restarts.
inline constexpr std::string_view local_stop_unreadable_text = "Arrêt local illisible.";
inline constexpr std::string_view local_stop_invalid_text = "Arrêt local invalide.";
inline constexpr std::string_view local_state_locked_text = "État local verrouillé.";

// The heartbeat and the session start; each prefix is followed by the reason.
inline constexpr std::string_view velmo_unreachable_prefix = "Impossible de joindre Velmo : ";
inline constexpr std::string_view heartbeat_refused_prefix = "Heartbeat Velmo refusé : ";
inline constexpr std::string_view heartbeat_invalid_prefix = "Réponse heartbeat Velmo invalide : ";
inline constexpr std::string_view device_no_longer_allowed_text = "Velmo ID ne permet plus l’accès à cet appareil.";
inline constexpr std::string_view session_not_started_prefix = "Impossible de démarrer la session Velmo : ";
inline constexpr std::string_view session_start_refused_prefix = "Démarrage de session refusé : ";
inline constexpr std::string_view session_start_invalid_prefix = "Réponse de démarrage Velmo invalide : ";
inline constexpr std::string_view session_not_confirmed_text = "Velmo n'a pas confirmé la session active.";

// The consent notice.
inline constexpr std::string_view consent_notice_title = "Une intervention Velmo nécessite votre accord.";
inline constexpr std::string_view consent_notice_section = "Assistance";

}  // namespace velmo::engine
