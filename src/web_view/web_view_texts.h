// The texts of the portal view a user reads.
#pragma once

#include <string_view>

namespace velmo::web_view {

// Also given to a new view as the text to show when a portal page fails to load.
inline constexpr std::string_view page_unavailable_text = "Page Velmo indisponible.";
inline constexpr std::string_view view_unavailable_text = "Vue indisponible.";
// Answers an opening with a bad path or bad bounds; bounds sent on their own get
// placement_incorrect_text.
inline constexpr std::string_view page_incorrect_text = "Page Velmo incorrecte.";
inline constexpr std::string_view placing_refused_text = "Affichage de la page indisponible.";
inline constexpr std::string_view entry_address_incorrect_text = "Adresse d’entrée incorrecte.";
inline constexpr std::string_view no_page_to_reopen_text = "Aucune page à rouvrir.";
inline constexpr std::string_view main_window_missing_text = "Fenêtre Mon Velmo indisponible.";
// Only for a view that could not be created; an existing one that refuses to navigate or show
// gives page_unavailable_text.
inline constexpr std::string_view page_not_opened_text = "La page Velmo n’a pas pu s’ouvrir dans Mon Velmo.";
inline constexpr std::string_view placement_incorrect_text = "Emplacement incorrect.";
inline constexpr std::string_view action_incorrect_text = "Action incorrecte.";
inline constexpr std::string_view action_unavailable_text = "Action indisponible.";

}  // namespace velmo::web_view
