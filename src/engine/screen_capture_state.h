// Native screen capture. On this platform the page captures the screen through the web
// engine, so nothing sets these fields; stopping capture resets them.
#pragma once

#include <optional>
#include <string>

#include "common/guarded.h"
#include "core/app.h"

namespace velmo::engine {

struct ScreenCaptureRecord {
  std::optional<std::string> session_id;
  bool active = false;
};

class ScreenCaptureState : public Guarded<ScreenCaptureRecord> {};

inline ScreenCaptureState& screen_capture_state(const core::App& app) { return app.get<ScreenCaptureState>(); }

}  // namespace velmo::engine
