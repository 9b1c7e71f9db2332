// The creation settings of a window that the application configuration lists.
#pragma once

#include "core/app_config.h"
#include "platform/web_view.h"

namespace velmo::platform {

WindowSettings window_settings_for(const core::ConfiguredWindow& configured);

}  // namespace velmo::platform
