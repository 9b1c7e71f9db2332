// What the web-view layer takes from the application configuration: the capability check,
// the URL-opening scope, the embedded assets' answers, the windows created when the event
// loop is ready, the default window icon and the crash log as its panic reporter.
#pragma once

#include <memory>

#include "core/app_config.h"
#include "platform/web_view.h"

namespace velmo::core {

// The creation settings of a window that the configuration lists.
platform::WindowSettings window_settings_for(const ConfiguredWindow& configured);

// The inputs of a web-view host built on `config`, which they keep alive.
platform::WebViewInputs web_view_inputs(std::shared_ptr<const AppConfig> config);

}  // namespace velmo::core
