#include "auth/agent_link.h"

#include <memory>
#include <utility>

#include "auth/auth_state.h"
#include "auth/session.h"
#include "engine/enrollment.h"
#include "core/command_table.h"

namespace velmo::auth {

namespace {

EnrollmentSource current_source(const core::App& app) {
  const auto* source = app.find<EnrollmentSource>();
  return source != nullptr ? *source : EnrollmentSource{};
}

}  // namespace

// Both are placed while the App is filled, before any thread reads them.
void provide_enrollment_reader(core::App& app, EnrollmentReader reader) {
  EnrollmentSource source = current_source(app);
  source.read = std::move(reader);
  app.provide<EnrollmentSource>(std::make_shared<EnrollmentSource>(std::move(source)));
}

void provide_agent_enroller(core::App& app, AgentEnroller enroll) {
  EnrollmentSource source = current_source(app);
  source.enroll = std::move(enroll);
  app.provide<EnrollmentSource>(std::make_shared<EnrollmentSource>(std::move(source)));
}

void provide_origin_check(core::App& app, OriginCheck check) {
  EnrollmentSource source = current_source(app);
  source.check_origin = std::move(check);
  app.provide<EnrollmentSource>(std::make_shared<EnrollmentSource>(std::move(source)));
}

std::expected<void, std::string> check_enrollment_origin(const core::App& app, std::string_view origin) {
  if (const auto* source = app.find<EnrollmentSource>(); source != nullptr && source->check_origin) {
    return source->check_origin(origin);
  }
  return engine::check_enrollment_origin(app, origin);
}

std::expected<Enrollment, std::string> enroll_agent(const core::App& app, const std::string& server_base,
                                                    const std::string& code, std::optional<std::string> name) {
  const auto* source = app.find<EnrollmentSource>();
  if (source == nullptr || !source->enroll) return engine::enroll_agent(app, server_base, code, std::move(name));
  return source->enroll(app, server_base, code, std::move(name));
}

std::expected<std::optional<Enrollment>, std::string> load_agent_enrollment(const core::App& app) {
  const auto* source = app.find<EnrollmentSource>();
  if (source == nullptr || !source->read) return engine::load_agent_enrollment(app);
  return source->read(app);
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
