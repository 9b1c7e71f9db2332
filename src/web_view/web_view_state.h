// What the native side keeps about the portal view: one lock over two fields, held only
// to read or write them.
#pragma once

#include <optional>
#include <string>

#include "common/guarded.h"
#include "core/app.h"

namespace velmo::web_view {

struct WebViewRecord {
  // The path of the last accepted portal opening, exactly as the page gave it.
  std::optional<std::string> last_path;
  // A portal page has finished loading since the last sign-in page or sign-out.
  bool web_signed_in = false;
};

class WebViewState : public Guarded<WebViewRecord> {};

inline WebViewState& web_view_state(const core::App& app) { return app.get<WebViewState>(); }

}  // namespace velmo::web_view
