/*
 * Translates the application configuration into the settings and callbacks a web-view host works
 * with. Windows and the icon are copied out once, whereas URL checks and asset answers consult the
 * configuration at each call.
 */
#include "core/web_view_inputs.h"

#include "common/failure.h"
#include "core/assets.h"
#include "core/capabilities.h"
#include "core/crash_log.h"

namespace velmo::core {

platform::WindowSettings window_settings_for(const ConfiguredWindow& configured) {
  platform::WindowSettings settings;
  settings.label = configured.label;
  settings.title = configured.title;
  settings.url = platform::local_page_url(configured.page);
  settings.size = {configured.width, configured.height};
  // One positive bound is enough to set both: a minimum width of 800 with no height gives 800 by
  // 0. With neither, the minimum size stays unset.
  if (configured.min_width > 0 || configured.min_height > 0) {
    settings.min_size = platform::LogicalSize{configured.min_width, configured.min_height};
  }
  settings.visible = configured.visible;
  settings.resizable = configured.resizable;
  settings.decorations = configured.decorations;
  settings.transparent = configured.transparent;
  settings.always_on_top = configured.always_on_top;
  return settings;
}

platform::WebViewInputs web_view_inputs(std::shared_ptr<const AppConfig> config) {
  platform::WebViewInputs inputs;
  inputs.may_call = command_access(*config);
  // Captures the shared pointer by value, so the configuration lives as long as this callback,
  // even after the caller lets go of it.
  inputs.may_open_url = [config](std::string_view window_label, std::string_view url) {
    return open_url_in_scope(*config, window_label, url);
  };
  inputs.answer_asset = [config](std::string_view path) -> std::expected<platform::AssetAnswer, std::string> {
    // A configuration without assets is valid; each request then gets an error instead of a null
    // dereference.
    if (config->assets == nullptr) return Failure("no embedded assets");
    auto answer = answer_asset_request(*config->assets, path, config->security.content_security_policy);
    if (!answer) return std::unexpected(answer.error());
    return platform::AssetAnswer{std::move(answer->body), std::move(answer->content_type),
                                 std::move(answer->content_security_policy)};
  };
  for (const auto& configured : config->windows) inputs.windows.push_back(window_settings_for(configured));
  if (const WindowIcon& icon = config->default_icon; !icon.rgba.empty()) {
    inputs.default_icon = platform::RgbaImage{icon.width, icon.height, std::string(icon.rgba)};
  }
  return inputs;
}

}  // namespace velmo::core
