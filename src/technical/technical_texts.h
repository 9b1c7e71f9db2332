// The texts of the computer information a user reads.
#pragma once

#include <string_view>

namespace velmo::technical {

inline constexpr std::string_view memory_unavailable_text = "Mémoire indisponible.";
inline constexpr std::string_view storage_unavailable_text = "Stockage indisponible.";
// The computer's name when the system gives none.
inline constexpr std::string_view unnamed_computer_text = "Cet ordinateur";

}  // namespace velmo::technical
