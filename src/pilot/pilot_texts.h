// The texts of the pilot module a user reads.
#pragma once

#include <string_view>

namespace velmo::pilot {

inline constexpr std::string_view simulator_absent_text = "Le simulateur est absent de cette build.";

}  // namespace velmo::pilot
