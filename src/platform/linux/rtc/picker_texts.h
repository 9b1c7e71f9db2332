// The picker's texts.
#pragma once

namespace velmo::platform::picker_texts {

inline constexpr const char* kTitle = "Choisir ce que vous partagez";
inline constexpr const char* kScreen = "Écran";
inline constexpr const char* kCancel = "Annuler";
inline constexpr const char* kShare = "Partager";

}  // namespace velmo::platform::picker_texts
