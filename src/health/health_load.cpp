#include "health/health_load.h"

#include "core/data_folder.h"
#include "health/notification_center.h"

namespace velmo::health {

std::expected<void, std::string> load_health_state(const core::App& app) {
  if (auto folder = core::app_data_folder(app); !folder) return std::unexpected(folder.error());
  return load_notification_center(app);
}

}  // namespace velmo::health
