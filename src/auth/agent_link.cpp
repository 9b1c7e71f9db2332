#include "auth/agent_link.h"

#include <utility>

#include "auth/auth_state.h"
#include "auth/session.h"
#include "core/command_table.h"

namespace velmo::auth {

std::expected<void, std::string> check_enrollment_origin(const core::App& app, std::string_view origin) {
  return core::handoffs(app).check_enrollment_origin(app, origin);
}

std::expected<core::EnrollmentState, std::string> enroll_agent(const core::App& app, const std::string& server_base,
                                                               const std::string& code,
                                                               std::optional<std::string> name) {
  return core::handoffs(app).enroll_agent(app, server_base, code, std::move(name));
}

std::expected<std::optional<core::EnrollmentState>, std::string> load_agent_enrollment(const core::App& app) {
  return core::handoffs(app).read_enrollment(app);
}

bool devices_contain(const Json& devices, std::string_view device_id) {
  if (!devices.is_array()) return false;
  for (const Json& device : devices) {
    if (!device.is_object()) continue;
    const auto id = device.find("id");
    if (id != device.end() && id->is_string() && id->get_ref<const std::string&>() == device_id) return true;
  }
  return false;
}

bool device_listed_in_account(const core::App& app, std::string_view device_id, std::string_view server_base) {
  auto record = auth_state(app).lock();
  if (!record || !record->session || record->session->origin != server_base) return false;
  const std::uint64_t now = unix_now_secs(app);
  if (expired(*record->session, now) || !record->connected) return false;
  if (record->profile_refreshed_at > now || now - record->profile_refreshed_at > 60) return false;
  if (!record->profile || !record->profile->is_object()) return false;
  const auto devices = record->profile->find("devices");
  return devices != record->profile->end() && devices_contain(*devices, device_id);
}

}  // namespace velmo::auth
