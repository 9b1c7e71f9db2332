// The guidance overlay: a transparent, click-through window over the frame's monitor that
// shows the current guide frame, and the operations that show and clear it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "guidance/guidance_texts.h"  // the texts its operations answer
#include "guidance/guide_frame.h"
#include "platform/web_view.h"

namespace velmo::guidance {

inline constexpr std::string_view guidance_overlay_label = "guidance-overlay";
inline constexpr std::string_view guidance_overlay_page = "index.html?overlay=guide";
inline constexpr std::string_view guidance_event = "velmo-guidance";

// The creation settings of the overlay window (hidden until a frame is shown).
platform::WindowSettings overlay_window_settings();

// Shows `frame` (already allowed) over its monitor: builds the overlay when needed, makes
// it ignore the mouse, covers the monitor, stores the frame, tells the page and shows the
// window. Nothing, or the failure's French text.
asio::awaitable<std::expected<void, std::string>> show_guidance_overlay(const core::App& app, GuideFrame frame);

// Sends the overlay page "velmo-guidance" with the frame. Any thread.
bool emit_guide_frame(const core::App& app, const GuideFrame& frame);

// Removes the current guide frame, sends the overlay the event with null and hides it
// (when the overlay window exists). Any thread; never fails.
void clear_guidance(const core::App& app);

}  // namespace velmo::guidance
