// The answers that remote control and guidance share.
#pragma once

#include <string_view>

namespace velmo::control {

inline constexpr std::string_view main_window_missing_text = "Fenêtre Mon Velmo indisponible.";
inline constexpr std::string_view monitors_missing_text = "Écrans indisponibles.";
inline constexpr std::string_view assistance_unavailable_text = "Assistance indisponible.";

}  // namespace velmo::control
