#include "guidance/guidance_overlay.h"

#include <string>

#include "guidance/guidance_state.h"
#include "platform/web_view.h"

namespace velmo::guidance {

void clear_guidance(const core::App& app) {
  if (auto frame = guidance_state(app).frame.lock()) frame->reset();
  auto* host = app.find<platform::WebViewHost>();
  const std::string overlay(guidance_overlay_label);
  if (host == nullptr || !host->exists(overlay)) return;
  // The overlay may already be gone; there is nothing more to do then.
  (void)host->emit(std::string(guidance_event), Json(nullptr), platform::EmitTargets::to(overlay));
  (void)host->hide(overlay);
}

}  // namespace velmo::guidance
