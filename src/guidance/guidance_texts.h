// The texts of guidance a user reads.
#pragma once

#include <string_view>

namespace velmo::guidance {

// Gives the overlay its window title and the guidance code its French messages, as compile-time
// constants.
inline constexpr std::string_view guidance_overlay_title = "Velmo · Guide";
// Shared by several causes: the frame's lock, the event to the page and showing the window.
inline constexpr std::string_view guide_unavailable_text = "Guide indisponible.";
inline constexpr std::string_view monitor_gone_text = "L’écran sélectionné n’est plus disponible.";
// Also the answer when the main thread gives no result.
inline constexpr std::string_view overlay_build_text = "Indications visuelles indisponibles.";
inline constexpr std::string_view click_through_text = "Guide sans interaction indisponible.";
inline constexpr std::string_view monitor_place_text = "Écran indisponible.";
inline constexpr std::string_view share_whole_screen_text = "Partagez votre écran entier pour être guidé.";
inline constexpr std::string_view frame_refused_text = "Indications refusées.";

}  // namespace velmo::guidance
