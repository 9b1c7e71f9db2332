// The product's name as the user sees it: window titles, the status-bar icon, desktop
// notices and the texts that name the application.
#pragma once

#include <string_view>

namespace velmo {

inline constexpr std::string_view product_name = "Mon Velmo";

}  // namespace velmo
