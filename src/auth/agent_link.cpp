/*
 * Passes three enrolment requests on to the agent through the app's hand-offs, and answers from
 * the cached account record whether the account lists a given device. Both device questions take
 * the auth-state lock, get their list from the same helper and finish reading it before the lock
 * goes. They are not opposites: without a current view both answer false, so a false from one must
 * not be read as a true from the other.
 */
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
    // The type test must come before `get_ref`, which throws when the value is not a string; a
    // numeric id simply does not match.
    if (id != device.end() && id->is_string() && id->get_ref<const std::string&>() == device_id) return true;
  }
  return false;
}

namespace {

// Under the lock: the devices list of a current account view (a session of `server_base`,
// unexpired and connected, whose profile is at most 60 seconds old and not in the future),
// or none when the view cannot say (including a profile without such a list).
const Json* current_devices(const core::App& app, const AuthRecord& record, std::string_view server_base) {
  if (!record.session || record.session->origin != server_base) return nullptr;
  const std::uint64_t now = unix_now_secs(app);
  if (expired(*record.session, now) || !record.connected) return nullptr;
  // With `now` at 1000, a refresh at 940 still counts, while one at 939 or 1001 does not.
  if (record.profile_refreshed_at > now || now - record.profile_refreshed_at > 60) return nullptr;
  if (!record.profile || !record.profile->is_object()) return nullptr;
  const auto devices = record.profile->find("devices");
  // The pointer leads into `record`, so it may be used only while the caller holds the lock.
  return devices == record.profile->end() ? nullptr : &*devices;
}

}  // namespace

bool device_listed_in_account(const core::App& app, std::string_view device_id, std::string_view server_base) {
  auto record = auth_state(app).lock();
  if (!record) return false;
  const Json* devices = current_devices(app, *record, server_base);
  return devices != nullptr && devices_contain(*devices, device_id);
}

bool account_refuses_device(const core::App& app, std::string_view device_id, std::string_view server_base) {
  auto record = auth_state(app).lock();
  if (!record) return false;
  const Json* devices = current_devices(app, *record, server_base);
  // `devices_contain` also gives false for a value that is not an array; without the array test, a
  // malformed list would read as a refusal.
  return devices != nullptr && devices->is_array() && !devices_contain(*devices, device_id);
}

}  // namespace velmo::auth
