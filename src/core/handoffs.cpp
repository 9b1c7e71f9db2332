#include "core/handoffs.h"

namespace velmo::core {

const Handoffs& handoffs(const App& app) {
  if (const auto* placed = app.find<const Handoffs>()) return *placed;
  static const Handoffs defaults;
  return defaults;
}

}  // namespace velmo::core
