/*
 * Asks the X server which windows are mapped, over a connection that mapped() opens when it has
 * none and keeps for later calls. A connection that fails is dropped, so the following call starts
 * afresh.
 */
#include "platform/linux/x11_window_watch.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <utility>

namespace velmo::platform {

X11WindowWatch::X11WindowWatch(std::string display_name) : display_name_(std::move(display_name)) {}

X11WindowWatch::~X11WindowWatch() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

std::optional<std::vector<bool>> X11WindowWatch::mapped(const std::vector<std::uint32_t>& windows) {
  if (connection_ == nullptr) {
    xcb_connection_t* connection = xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
      // xcb_connect returns an object even on failure, and that object has to be released too.
      xcb_disconnect(connection);
      return std::nullopt;
    }
    connection_ = connection;
  }
  // Every question goes out before the first answer is read.
  std::vector<xcb_get_window_attributes_cookie_t> asked;
  asked.reserve(windows.size());
  for (const std::uint32_t window : windows) asked.push_back(xcb_get_window_attributes(connection_, window));
  std::vector<bool> shown;
  shown.reserve(windows.size());
  for (const auto& cookie : asked) {
    // A window that is gone answers an error (BadWindow) instead of its attributes.
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(connection_, cookie, &error);
    shown.push_back(reply != nullptr && reply->map_state != XCB_MAP_STATE_UNMAPPED);
    std::free(reply);
    std::free(error);
  }
  // If the connection broke midway, the missing replies were recorded as false, just like windows
  // that are gone, so the whole list is discarded.
  if (xcb_connection_has_error(connection_) != 0) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    return std::nullopt;
  }
  return shown;
}

}  // namespace velmo::platform
