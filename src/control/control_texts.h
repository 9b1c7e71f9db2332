// The texts of remote control a user reads; the first ones guidance shares.
#pragma once

#include <string_view>

namespace velmo::control {

inline constexpr std::string_view main_window_missing_text = "Fenêtre Mon Velmo indisponible.";
inline constexpr std::string_view monitors_missing_text = "Écrans indisponibles.";
inline constexpr std::string_view assistance_unavailable_text = "Assistance indisponible.";

inline constexpr std::string_view assist_banner_title = "Velmo · Le technicien a la main";
inline constexpr std::string_view banner_build_text = "Bandeau de prise en main indisponible.";
inline constexpr std::string_view banner_place_text = "Bandeau indisponible.";
inline constexpr std::string_view no_assistance_text = "Aucune assistance en cours.";
inline constexpr std::string_view position_text = "Position incorrecte.";
inline constexpr std::string_view button_text = "Bouton incorrect.";
inline constexpr std::string_view key_text = "Touche non prise en charge.";
inline constexpr std::string_view text_incorrect_text = "Texte incorrect.";
inline constexpr std::string_view control_closed_text = "La prise en main n’est pas ouverte pour cette assistance.";
// Remote input goes through the X server's XTest extension: there is no permission to give,
// only a display that lacks it.
inline constexpr std::string_view accessibility_text =
    "Pour que le technicien puisse vous aider à la souris, le serveur X de votre session doit offrir "
    "l’extension XTest : elle y est indisponible.";
inline constexpr std::string_view share_first_text = "Partagez d’abord votre écran.";
inline constexpr std::string_view whole_screen_text = "Pour être aidé à la souris, partagez votre écran entier.";

}  // namespace velmo::control
