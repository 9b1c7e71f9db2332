// The product's name as the user sees it: the configuration's product name, package name
// and main window title, the status-bar menu and tooltip, the desktop notices' sender.
#pragma once

#include <string_view>

namespace velmo::core {

inline constexpr std::string_view product_name = "Mon Velmo";

}  // namespace velmo::core
