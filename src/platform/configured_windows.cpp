/*
 * Maps one configured window onto creation settings, turning its page into a local URL; a setting
 * not assigned here keeps the default that WindowSettings gives it.
 */
#include "platform/configured_windows.h"

namespace velmo::platform {

WindowSettings window_settings_for(const core::ConfiguredWindow& configured) {
  WindowSettings settings;
  settings.label = configured.label;
  settings.title = configured.title;
  settings.url = local_page_url(configured.page);
  settings.size = {configured.width, configured.height};
  // One positive minimum is enough: 800 by 0 gives min_size {800, 0}, while 0 by 0 leaves min_size
  // untouched.
  if (configured.min_width > 0 || configured.min_height > 0) {
    settings.min_size = LogicalSize{configured.min_width, configured.min_height};
  }
  settings.visible = configured.visible;
  settings.resizable = configured.resizable;
  settings.decorations = configured.decorations;
  settings.transparent = configured.transparent;
  settings.always_on_top = configured.always_on_top;
  return settings;
}

}  // namespace velmo::platform
