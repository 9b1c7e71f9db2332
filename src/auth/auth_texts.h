// The texts of the account a user reads.
#pragma once

#include <string_view>

namespace velmo::auth {

// Every account command reports a poisoned AuthState lock with this text.
inline constexpr std::string_view auth_unavailable_text = "Connexion indisponible.";

// Answers of the desktop API.
inline constexpr std::string_view answer_incomplete_text = "Réponse Velmo incomplète.";
// Given when a chunk would take the body past answer_body_limit, or when the client itself reports
// the body as too large.
inline constexpr std::string_view answer_too_large_text = "Réponse Velmo trop volumineuse.";
// read_json_answer tests for a broken or oversized body first, so this text means that the body
// was received but is not one strict JSON value.
inline constexpr std::string_view answer_incorrect_text = "Réponse Velmo incorrecte.";
// Takes the place of the detail when the body broke off or is blank once trimmed, so it has to
// read as a sentence of its own.
inline constexpr std::string_view no_detail_text = "Aucun détail retourné.";
inline constexpr std::string_view interrupted_text = "Connexion interrompue.";
inline constexpr std::string_view sign_in_first_text = "Connectez-vous avec Velmo ID.";
inline constexpr std::string_view session_expired_text = "Votre connexion Velmo ID a expiré.";
// Says nothing about the state of a requested change, unlike the association, space and action
// variants below, which add that sentence.
inline constexpr std::string_view unreachable_text = "Velmo est injoignable.";

// Sign-in: the compatibility check, the login window and the code exchange.
inline constexpr std::string_view login_window_title = "Connexion Velmo";
// Repeats the words of login_window_title, as login_already_pending_text does; a new title has to
// be carried into both.
inline constexpr std::string_view login_window_unavailable_text = "La fenêtre Connexion Velmo n’a pas pu être ouverte.";
inline constexpr std::string_view backend_unavailable_text = "Le backend Velmo est indisponible.";
inline constexpr std::string_view backend_not_ready_text =
    "Ce backend n’est pas encore prêt pour cette version de Mon Velmo.";
inline constexpr std::string_view compatibility_unavailable_text = "Compatibilité Velmo indisponible.";
inline constexpr std::string_view compatibility_answer_incorrect_text = "Réponse de compatibilité incorrecte.";
inline constexpr std::string_view compatibility_incorrect_text = "Compatibilité Velmo incorrecte.";
inline constexpr std::string_view protocol_incompatible_text = "Version API ou protocole santé incompatible.";
inline constexpr std::string_view backend_foreign_text = "Le backend ne correspond pas à cette version de Mon Velmo.";
// Names the remedy as well as the cause, unlike the compatibility texts above.
inline constexpr std::string_view version_too_old_text =
    "Cette version de Mon Velmo est trop ancienne. Installez la version interne compatible.";
inline constexpr std::string_view local_login_not_prepared_text = "Impossible de préparer la connexion locale.";
// Ends the attempt when an accepted connection cannot be set to blocking mode; it does not count
// as a bad request.
inline constexpr std::string_view local_login_unavailable_text = "Connexion locale indisponible.";
inline constexpr std::string_view login_already_pending_text = "Une connexion est déjà en cours dans Connexion Velmo.";
inline constexpr std::string_view sign_out_before_switching_text = "Déconnectez-vous avant de changer de compte.";
// One text for three causes, since the user's next step is the same for each.
inline constexpr std::string_view code_refused_text = "Code refusé, expiré ou déjà utilisé. Relancez la connexion.";
inline constexpr std::string_view login_answer_incorrect_text = "Connexion Velmo incorrecte.";

// The loopback redirect: the page the browser shows, and the listener's failures.
inline constexpr std::string_view callback_accepted_body =
    "Vous pouvez revenir dans Mon Velmo. La connexion est en cours de verification.";
// Sent with status 400 for a malformed request and for a wrong state alike, so the page does not
// tell which check failed. A cancellation gets the accepted page instead.
inline constexpr std::string_view callback_refused_body = "Demande invalide. Relancez la connexion dans Mon Velmo.";
// Reached in two ways: the cancel flag was set in the application, or the browser came back with
// error=access_denied and the right state.
inline constexpr std::string_view login_cancelled_text = "Connexion annulée.";
// Covers the failures of the listening socket itself: creating or binding it, reading its port,
// waiting on it or accepting from it. A cancel flag without a descriptor gives it too.
inline constexpr std::string_view listener_unavailable_text = "Listener indisponible.";
// The deadline runs on the steady clock, so changing the computer's time neither shortens nor
// extends it.
inline constexpr std::string_view login_request_expired_text = "La demande de connexion a expiré. Relancez-la.";
// Given on the bad request that reaches bad_request_limit; earlier ones get only the refusal page
// while the wait goes on.
inline constexpr std::string_view too_many_local_requests_text = "Trop de demandes locales. Relancez la connexion.";

// The stored session and its restore.
inline constexpr std::string_view session_not_saved_text = "Connexion non enregistrée.";
inline constexpr std::string_view session_protection_unavailable_text = "Protection de la connexion indisponible.";
inline constexpr std::string_view session_permissions_failed_text = "Permissions de la connexion non protégées.";
inline constexpr std::string_view session_unreadable_text = "Connexion illisible.";
inline constexpr std::string_view connection_incorrect_text = "Connexion incorrecte.";
// Here the session is known to be expired and its removal is what failed, whereas
// session_unreadable_text speaks of one that could not be read.
inline constexpr std::string_view expired_session_not_erased_text = "Connexion expirée non effacée.";

// The profile refresh; a failure names the network error or the refused status and its
// detail between these texts.
inline constexpr std::string_view profile_incomplete_text = "Profil Velmo incomplet. Les accès sont suspendus.";
// Keeps its trailing space because the network error is appended directly.
inline constexpr std::string_view refresh_network_error_text = "Connexion Velmo indisponible. Erreur réseau : ";
// With status 503 and no readable detail, the whole message is "Connexion Velmo refusée (HTTP
// 503). Aucun détail retourné."
inline constexpr std::string_view refresh_refused_before_status = "Connexion Velmo refusée (HTTP ";
inline constexpr std::string_view refresh_refused_after_status = "). ";

// Sign-out.
inline constexpr std::string_view file_not_erased_text =
    "Le fichier de connexion local n’a pas pu être effacé. Aucun accès local ne reste autorisé en mémoire.";
// States that the local session is gone, so it fits only a sign-out whose local erasure succeeded.
inline constexpr std::string_view revocation_unconfirmed_text =
    "Connexion locale effacée. La révocation serveur n’a pas été confirmée ; révoquez la session dans Mon Velmo si "
    "nécessaire.";
// When the data folder cannot be resolved: its text, then these.
inline constexpr std::string_view file_kept_text = "Le fichier de connexion local n’a pas pu être effacé.";
// Leaves out the claim of a local erasure that revocation_unconfirmed_text makes, because it
// follows file_kept_text, which says the contrary.
inline constexpr std::string_view revocation_not_confirmed_text =
    "La révocation serveur n’a pas été confirmée ; révoquez la session dans Mon Velmo si nécessaire.";

// The association of this computer with the agent.
inline constexpr std::string_view foreign_environment_text =
    "L’association appartient à un autre environnement Velmo. Utilisez la version correspondante.";
inline constexpr std::string_view choose_equipment_text = "Choisissez un équipement disponible.";
inline constexpr std::string_view already_enrolled_text =
    "Cet ordinateur est déjà associé à Velmo. Sa révocation doit précéder tout changement.";
// Says "not confirmed" rather than "failed": when an answer is lost, the server may still have
// carried out the request.
inline constexpr std::string_view association_unreachable_text =
    "Velmo est injoignable. L’association n’est pas confirmée.";
inline constexpr std::string_view association_needs_manager_text =
    "Le responsable de cet espace doit autoriser un équipement disponible.";
inline constexpr std::string_view authorization_incorrect_text = "Autorisation incorrecte.";

// The space switch.
inline constexpr std::string_view space_incorrect_text = "Espace Velmo incorrect.";
// Firmer than the association's text: it tells the user that the space is unchanged, so it must
// not be shown once a switch has been applied.
inline constexpr std::string_view space_unreachable_text = "Velmo est injoignable. L’espace n’a pas été modifié.";
inline constexpr std::string_view space_not_accessible_text = "Cet espace Velmo n’est pas accessible.";
inline constexpr std::string_view space_not_confirmed_text = "Le serveur n’a pas confirmé cet espace Velmo.";

// The resource proxy.
inline constexpr std::string_view bad_request_text = "Demande incorrecte.";
inline constexpr std::string_view bad_address_text = "Adresse Velmo incorrecte.";
inline constexpr std::string_view not_enrolled_text = "Cet ordinateur n’est pas encore associé à Velmo.";
inline constexpr std::string_view not_listed_text = "L’autorisation de cet appareil doit être vérifiée avec Velmo ID.";
inline constexpr std::string_view role_incorrect_text = "Rôle incorrect.";
inline constexpr std::string_view session_incorrect_text = "Session incorrecte.";
inline constexpr std::string_view transport_message_too_large_text = "Message de connexion trop volumineux.";
inline constexpr std::string_view position_incorrect_text = "Position incorrecte.";
inline constexpr std::string_view request_too_large_text = "Demande trop volumineuse.";
inline constexpr std::string_view service_unavailable_text = "Service Mon Velmo non disponible.";
// As with the association, a missing answer leaves the result unknown, so the text denies only the
// confirmation.
inline constexpr std::string_view action_unreachable_text = "Velmo est injoignable. Aucune action n’est confirmée.";
inline constexpr std::string_view action_failed_text = "Cette action n’a pas abouti.";

}  // namespace velmo::auth
