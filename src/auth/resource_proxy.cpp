/*
 * Turns a resource key and an optional JSON body into one authenticated desktop-API request and
 * its JSON answer. The key selects a fixed route, the session is copied under the lock together
 * with its generation, and the route's rules then build the query or the body before anything is
 * sent. After the exchange the generation is compared again, so an answer for a replaced session
 * is reported as interrupted and not handed over. A 401 signs the account out, provided the same
 * session is still held.
 */
#include "auth/resource_proxy.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "auth/agent_link.h"
#include "auth/auth_snapshot.h"
#include "auth/auth_state.h"
#include "auth/desktop_api.h"
#include "auth/session.h"
#include "auth/sign_out.h"
#include "common/failure.h"
#include "common/url.h"
#include "core/arguments.h"
#include "core/server_origin.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

// Keys are the identity here, not paths: "remote" and "remote-consent" share the path "remote" and
// differ in method. The rules in prepare() go by path, so a new key on an existing path inherits
// them. The array's size has to grow with an added entry.
constexpr std::array<ApiRoute, 18> routes = {{
    {"academy", "GET", "academy"},
    {"art", "GET", "art"},
    {"speedtests", "GET", "client/speedtests"},
    {"speedtest-save", "POST", "client/speedtests"},
    {"backup", "GET", "client/sauvegarde"},
    {"backup-report", "POST", "client/sauvegarde"},
    {"support", "POST", "support/request"},
    {"remote", "GET", "remote"},
    {"remote-consent", "POST", "remote"},
    {"notifications", "GET", "notifications"},
    {"notifications-read", "POST", "notifications"},
    {"remote-policy", "POST", "remote/policy"},
    {"navigation", "GET", "client/navigation"},
    {"remote-signals", "GET", "remote/transport"},
    {"remote-transport", "POST", "remote/transport"},
    {"remote-technician", "GET", "remote/technician"},
    {"remote-technician-end", "POST", "remote/technician"},
    {"web-session", "POST", "web-session"},
}};

Failure fail(std::string_view text) { return Failure(text); }

// The session's values as they stood when the request began. The copy lets the exchange run
// without the lock, and `generation` later tells whether the record still holds that same state.
struct Context {
  std::string token;
  std::string origin;
  std::optional<std::string> active_space;
  std::uint64_t generation = 0;
};

// The enrolled device this request may name: the record's id when the device rule holds.
std::expected<std::string, std::string> listed_device(const core::App& app) {
  // Three refusals stay distinct: a record that cannot be loaded passes on its own error, a
  // missing one answers the not-enrolled text, and a device absent from the account the not-listed
  // text.
  auto enrollment = load_agent_enrollment(app);
  if (!enrollment) return std::unexpected(std::move(enrollment.error()));
  if (!*enrollment) return fail(not_enrolled_text);
  if (!device_listed_in_account(app, (*enrollment)->device_id, (*enrollment)->server_base))
    return fail(not_listed_text);
  return (*enrollment)->device_id;
}

// The unsigned case is tested first because is_number_integer() also holds for unsigned values,
// and reading a huge one as signed would change it. -1 and 9223372036854775807 pass; -2,
// 9223372036854775808 and 1.0 fail.
bool json_position_at_least_minus_one(const Json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
  if (value.is_number_integer()) return value.get<std::int64_t>() >= -1;
  return false;
}

// Expects a value that json_position_at_least_minus_one() has accepted; -1 becomes "-1".
std::string position_text(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return std::to_string(value.get<std::int64_t>());
}

struct Prepared {
  FormPairs query;
  std::optional<std::string> body;  // the compact JSON sent, for a POST
};

// The route's own rules and the common body rules; the request's query and body.
std::expected<Prepared, std::string> prepare(const core::App& app, const ApiRoute& route, std::optional<Json> body) {
  // The branches below apply the rules of particular paths; a path without a branch goes straight
  // to the common body rules at the end.
  Prepared prepared;
  const bool post = route.method == "POST";
  std::size_t limit = post_body_limit;
  // The device is optional here: without an enrolled and listed one the request still goes out,
  // just without `deviceId`. An enrolment that cannot be loaded does stop it. The id goes into the
  // query for the POST as well.
  if (route.path == "notifications") {
    auto enrollment = load_agent_enrollment(app);
    if (!enrollment) return std::unexpected(std::move(enrollment.error()));
    if (*enrollment && device_listed_in_account(app, (*enrollment)->device_id, (*enrollment)->server_base)) {
      prepared.query.emplace_back("deviceId", (*enrollment)->device_id);
    }
  } else if (route.path == "remote" || route.path == "remote/policy") {
    auto device = listed_device(app);
    if (!device) return std::unexpected(std::move(device.error()));
    // The POST's assignment replaces any `deviceId` the caller put in the body, so the device
    // named is the enrolled one. The GET carries it in the query, and a body given with it is
    // refused further down.
    if (post) {
      if (!body || !body->is_object()) return fail(bad_request_text);
      (*body)["deviceId"] = *device;
    } else {
      prepared.query.emplace_back("deviceId", *device);
    }
  } else if (route.path == "remote/transport") {
    // Both methods need an object here, because the GET receives its query values through the body
    // argument.
    if (!body || !body->is_object()) return fail(bad_request_text);
    const Json* role = core::find_member(*body, "role");
    if (role == nullptr || !role->is_string() || (*role != "AGENT" && *role != "TECHNICIAN")) {
      return fail(role_incorrect_text);
    }
    // An AGENT speaks for this machine and needs an enrolled, listed device; a TECHNICIAN is let
    // through without one.
    const bool agent = *role == "AGENT";
    const Json* session = core::find_member(*body, "sessionId");
    if (session == nullptr || !plain_id_text(*session, 100)) return fail(session_incorrect_text);
    std::optional<std::string> device;
    if (agent) {
      auto listed = listed_device(app);
      if (!listed) return std::unexpected(std::move(listed.error()));
      device = std::move(*listed);
    }
    if (post) {
      // The caller's `deviceId` is removed for both roles and put back just for an agent, from the
      // enrolment. A technician's message thus goes out without one.
      body->erase("deviceId");
      if (device) (*body)["deviceId"] = *device;
      std::string text = to_json_text(*body);
      if (text.size() > transport_body_limit) return fail(transport_message_too_large_text);
      // Raises the limit the common check below applies; without this, a transport message of
      // 20,000 bytes would pass here and then be refused against 8,192.
      limit = transport_body_limit;
    } else {
      const Json* connection = core::find_member(*body, "connectionId");
      if (connection == nullptr || !plain_id_text(*connection, 128)) return fail(connection_incorrect_text);
      const Json* after = core::find_member(*body, "after");
      if (after == nullptr || !json_position_at_least_minus_one(*after)) return fail(position_incorrect_text);
      // `role`, `session` and the other pointers lead into `body`, so their values are copied out
      // before the reset below. That reset also keeps this GET from being refused for having a
      // body.
      prepared.query.emplace_back("role", role->get<std::string>());
      prepared.query.emplace_back("sessionId", session->get<std::string>());
      prepared.query.emplace_back("connectionId", connection->get<std::string>());
      prepared.query.emplace_back("after", position_text(*after));
      if (device) prepared.query.emplace_back("deviceId", *device);
      body.reset();  // only the carrier of the query
    }
  }
  // Common rules: a POST must have a body and a GET must not. The limit applies to the compact
  // text in bytes, so by default 8,192 passes and 8,193 is refused.
  if (post) {
    if (!body) return fail(bad_request_text);
    std::string text = to_json_text(*body);
    if (text.size() > limit) return fail(request_too_large_text);
    prepared.body = std::move(text);
  } else if (body) {
    return fail(bad_request_text);
  }
  return prepared;
}

}  // namespace

std::span<const ApiRoute> api_routes() { return routes; }

const ApiRoute* find_api_route(std::string_view key) {
  for (const ApiRoute& route : routes) {
    if (route.key == key) return &route;
  }
  return nullptr;
}

bool plain_id_text(const Json& value, std::size_t max) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > max) return false;
  // The ranges are written out, so the locale has no influence and each byte of a non-ASCII letter
  // fails.
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

asio::awaitable<std::expected<Json, std::string>> desktop_api_request(const core::App& app, std::string_view key,
                                                                      std::optional<Json> body) {
  const ApiRoute* route = find_api_route(key);
  if (route == nullptr) co_return fail(service_unavailable_text);
  Context context;
  {
    // The lock covers just this copy and is released before the network is awaited. An expired
    // session is refused here, before any request is built.
    auto record = auth_state(app).lock();
    if (!record) co_return fail(auth_unavailable_text);
    const auto session = unexpired_credential(app, record->session);
    if (!session) co_return fail(sign_in_first_text);
    context = Context{session->token, session->origin, session->active_space, record->generation};
  }
  // An explicit JSON null counts as no body, so a GET called with null is accepted, while a POST
  // called with null is refused.
  if (body && body->is_null()) body.reset();
  auto client = core::build_http_client();
  if (!client) co_return std::unexpected(client.error());

  // Runs before the request is built, so a broken rule is answered without any traffic.
  auto prepared = prepare(app, *route, std::move(body));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  std::string url = desktop_api_url(context.origin, route->path);
  // A query is added as, for example, "?deviceId=abc"; without pairs the address stays as it is,
  // with no trailing "?".
  if (!prepared->query.empty()) {
    if (!parse_url(url)) co_return fail(bad_address_text);
    url += "?" + form_urlencoded_encode(prepared->query);
  }
  http::Request request = core::new_backend_request(route->method, url);
  const auto space = space_header_value(context.active_space);
  add_desktop_headers(request, context.token, space ? std::optional<std::string_view>(*space) : std::nullopt);
  if (prepared->body) set_json_body(request, std::move(*prepared->body));

  // A 401 is acted on by its status alone, so its body is skipped. Other error statuses are read
  // as JSON too, because the server's error text is taken from them below.
  auto plan = [](std::uint16_t status) { return status == 401 ? BodyRead::Skip : BodyRead::Json; };
  auto sent = co_await send_desktop_request(app, *client, std::move(request), plan);
  if (!sent) co_return fail(action_unreachable_text);
  if (sent->status == 401) {
    // Only the session this request was made for is ended: a newer one stays signed in.
    {
      // The check has its own scope so that the lock is released before sign_out() is awaited.
      auto record = auth_state(app).lock();
      if (!record) co_return fail(auth_unavailable_text);
      if (record->generation != context.generation) co_return fail(interrupted_text);
    }
    (void)co_await sign_out(app);
    co_return fail(session_expired_text);
  }
  auto value = read_json_answer(*sent);
  if (!value) co_return std::unexpected(std::move(value.error()));
  {
    // The session may have changed while the answer was under way; data fetched for the earlier
    // one must not reach the new one.
    auto record = auth_state(app).lock();
    if (!record) co_return fail(auth_unavailable_text);
    if (record->generation != context.generation) co_return fail(interrupted_text);
  }
  // Outside 2xx the parsed JSON serves as the source of the error text and is not returned as a
  // value.
  if (sent->status >= 200 && sent->status <= 299) co_return std::move(*value);
  co_return std::unexpected(server_error_text(*value, action_failed_text));
}

// Unpacks the command's `resource` and `body` and hands them on; an argument that cannot be read
// is answered before the session is looked at.
asio::awaitable<core::CommandAnswer> dudadu_api(const core::CommandContext& context) {
  const core::Arguments args(context.name, context.args);
  auto resource = args.text("resource");
  if (!resource) co_return std::unexpected(std::move(resource.error()));
  auto body = args.optional_json("body");
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return co_await desktop_api_request(context.app, *resource, std::move(*body));
}

}  // namespace velmo::auth
