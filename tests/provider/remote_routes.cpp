/*
 * Answers the HTTP calls of a remote assistance from memory, so that a customer's agent and a
 * technician's console can meet without the real server. Consent and technician actions change the
 * session held by the AgentApi; a lease on an active session yields a connection, and signals
 * posted on it are numbered and kept until the other role polls for them. Handlers run on the
 * server's threads while a test reads results or turns knobs, so one mutex guards the relay's own
 * state. Calls into the AgentApi are made with that mutex free. Many irregular requests are noted
 * as problems instead of being refused.
 */
#include "provider/remote_routes.h"

#include <sys/utsname.h>

#include <algorithm>
#include <ctime>
#include <sstream>

namespace velmo::test {
namespace {

constexpr const char* remote_path = "/api/desktop/v1/remote";
constexpr const char* transport_path = "/api/desktop/v1/remote/transport";
constexpr const char* technician_path = "/api/desktop/v1/remote/technician";

// Writes the time in UTC to the whole second, with a literal Z. Uses gmtime_r because handlers may
// run at the same time and gmtime shares one static buffer. The text takes 20 characters for a
// four-digit year, well within the buffer.
std::string lease_expiry_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void relay_answer(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(to_json_text(body), "application/json");
}

void relay_refuse(httplib::Response& response, int status, const std::string& error) {
  relay_answer(response, status, Json{{"error", error}});
}

// Gives the same empty text for a body that is not an object, a missing member and a member that
// is not a string, so callers need one comparison and no exception handling. A numeric sessionId,
// for instance, reads as empty and then matches no session.
std::string member_text(const Json& body, const char* name) {
  if (!body.is_object()) return "";
  const auto found = body.find(name);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Checks only that the header begins with "Bearer ", in this exact case; the token itself is not
// compared with anything.
bool carries_bearer(const httplib::Request& request) {
  return request.has_header("Authorization") && request.get_header_value("Authorization").starts_with("Bearer ");
}

// The connection address of a candidate line ("candidate:<foundation> <component>
// <transport> <priority> <address> <port> typ <type> ...").
std::string candidate_connection_address(const std::string& line) {
  std::istringstream fields(line);
  std::string field;
  for (int index = 0; index <= 4 && fields >> field; ++index) {
    if (index == 4) return field;
  }
  // A line with fewer than five fields has no address; the empty text then fails the loopback
  // test.
  return "";
}

bool candidate_passes(RemoteRoutes::CandidateFilter filter, const std::string& line) {
  switch (filter) {
    case RemoteRoutes::CandidateFilter::All:
      return true;
    case RemoteRoutes::CandidateFilter::Relay:
      return line.find(" typ relay") != std::string::npos;
    case RemoteRoutes::CandidateFilter::Loopback: {
      // The address is compared as text, so a host name fails even if it would resolve to this
      // machine, and the IPv6 loopback passes only when written as "::1".
      const std::string address = candidate_connection_address(line);
      return address.starts_with("127.") || address == "::1";
    }
  }
  // Reached only with a value outside the enumerators; such a filter lets nothing through.
  return false;
}

// A grant as the server writes it into a session the customer accepted.
Json granted_capability(const char* key) {
  return Json{{"key", key}, {"implemented", true}, {"enabled", true}, {"authorized", true}};
}

}  // namespace

// Each handler captures the shared pointer by value, so the routes object lives as long as the
// provider keeps any of these handlers, even if the caller drops the returned pointer.
std::shared_ptr<RemoteRoutes> RemoteRoutes::install(Provider& provider, std::shared_ptr<AgentApi> agents) {
  // The constructor is private, which std::make_shared cannot reach; hence the plain new.
  std::shared_ptr<RemoteRoutes> routes(new RemoteRoutes(std::move(agents)));
  // The technician's console shows the time since startedAt: it must be of this clock.
  routes->agents_->set_stamps_from_clock(true);
  provider.route("GET", remote_path, [routes](const httplib::Request&, httplib::Response& response) {
    const auto session = routes->agents_->session();
    relay_answer(response, 200, Json{{"session", session ? *session : Json(nullptr)}});
  });
  provider.route("POST", remote_path, [routes](const httplib::Request& request, httplib::Response& response) {
    routes->consent(request, response);
  });
  provider.route("POST", transport_path, [routes](const httplib::Request& request, httplib::Response& response) {
    routes->transport(request, response);
  });
  provider.route("GET", transport_path, [routes](const httplib::Request& request, httplib::Response& response) {
    routes->poll(request, response);
  });
  provider.route("GET", technician_path, [routes](const httplib::Request&, httplib::Response& response) {
    routes->technician_context(response);
  });
  provider.route("POST", technician_path, [routes](const httplib::Request& request, httplib::Response& response) {
    routes->technician_action(request, response);
  });
  return routes;
}

// The session has to be offered first, since the capabilities are then written into that session
// as a member.
void RemoteRoutes::offer(const std::string& id, const std::string& technician) {
  agents_->offer(id, technician);
  Json capabilities = Json::array();
  for (const char* key : {"SCREEN_VIEW", "POINTER_GUIDANCE", "ANNOTATIONS", "MOUSE_CONTROL", "KEYBOARD_CONTROL"}) {
    capabilities.push_back(granted_capability(key));
  }
  agents_->set_session_member("capabilities", std::move(capabilities));
}

void RemoteRoutes::set_ice_servers(Json servers) {
  std::lock_guard lock(mutex_);
  ice_servers_ = std::move(servers);
}

// Shapes only the expiresAt text of leases granted from now on; signals and polls are matched by
// connection, not by time.
void RemoteRoutes::set_lease_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mutex_);
  lease_lifetime_ = lifetime;
}

// The filter is applied when a candidate is stored, not when it is polled: changing it later
// neither releases candidates already held back nor withholds those already let through.
void RemoteRoutes::set_candidate_filter(CandidateFilter filter) {
  std::lock_guard lock(mutex_);
  filter_ = filter;
}

// Replaces what remains of an earlier count instead of adding to it; zero cancels the failures.
void RemoteRoutes::fail_polls(const std::string& role, int count) {
  std::lock_guard lock(mutex_);
  (role == "AGENT" ? failing_agent_polls_ : failing_technician_polls_) = count;
}

bool RemoteRoutes::inject(const std::string& kind, const std::string& role) {
  std::lock_guard lock(mutex_);
  if (connections_.empty()) return false;
  Connection& connection = connections_.back();
  // Goes through the same path as a client's signal, so an injected END or HANDOVER also closes
  // the connection, while a PAUSE leaves it open.
  store(connection, "SERVER", role, Json{{"kind", kind}});
  return true;
}

std::vector<RemoteRoutes::Signal> RemoteRoutes::signals() const {
  std::lock_guard lock(mutex_);
  std::vector<Signal> all;
  for (const auto& stored : stored_) all.push_back(stored.signal);
  return all;
}

// Includes candidates that the filter held back, because they are stored as well.
std::size_t RemoteRoutes::count(const std::string& kind, const std::string& from) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& stored : stored_) n += stored.signal.kind == kind && stored.signal.from == from ? 1 : 0;
  return n;
}

std::vector<RemoteRoutes::Lease> RemoteRoutes::leases() const {
  std::lock_guard lock(mutex_);
  return leases_;
}

std::vector<Json> RemoteRoutes::consents() const {
  std::lock_guard lock(mutex_);
  return consents_;
}

std::vector<Json> RemoteRoutes::technician_actions() const {
  std::lock_guard lock(mutex_);
  return technician_actions_;
}

int RemoteRoutes::polls(const std::string& role) const {
  std::lock_guard lock(mutex_);
  return role == "AGENT" ? agent_polls_ : technician_polls_;
}

std::vector<std::string> RemoteRoutes::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// The caller must hold mutex_. It is not taken here because std::mutex is not recursive and the
// handlers already own it when they note something.
void RemoteRoutes::note(std::string problem) { problems_.push_back(std::move(problem)); }

// Lets both roles share one link: the first lease opens "c-1", the other role's lease for the same
// session gets "c-1" again, and after an END the next lease opens "c-2". The reference points into
// a vector, so it holds only under the lock and until another connection is added.
RemoteRoutes::Connection& RemoteRoutes::current_connection(const std::string& session_id) {
  if (connections_.empty() || connections_.back().ended || connections_.back().session_id != session_id) {
    // Connections are never removed, so the size plus one gives an id not used before.
    connections_.push_back(Connection{"c-" + std::to_string(connections_.size() + 1), session_id, false});
  }
  return connections_.back();
}

const RemoteRoutes::Connection* RemoteRoutes::find_connection(const std::string& id) const {
  for (const auto& connection : connections_) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

// Records a signal for the tests and prepares the body that a poll hands out. Needs mutex_ held.
// It adds to stored_ but never to connections_, so callers may call it while looping over the
// connections.
void RemoteRoutes::store(Connection& connection, const std::string& from, const std::string& to, Json body) {
  Stored stored;
  stored.signal.from = from;
  stored.signal.kind = member_text(body, "kind");
  stored.signal.connection_id = connection.id;
  // One counter serves all connections. It is raised before use, so the first signal is 1 and a
  // poll after 0 misses nothing.
  stored.signal.sequence = ++sequence_;
  // The text sits one level down, as in {"candidate": {"candidate": "..."}}; a null or a plain
  // string in the outer member gives an empty text.
  if (stored.signal.kind == "ICE" && body.contains("candidate")) {
    stored.signal.candidate = member_text(body["candidate"], "candidate");
  }
  // Dumped before the sequence is stamped below, so the text shows the description without the
  // relay's number.
  if (stored.signal.kind == "OFFER" || stored.signal.kind == "ANSWER") stored.signal.description = body.dump();
  // Overwrites whatever the sender put in these members, so a poller can rely on the sequence as
  // its next position.
  body["sessionId"] = connection.session_id;
  body["connectionId"] = connection.id;
  body["sequence"] = stored.signal.sequence;
  // An empty text marks the end of candidates and skips the filter; otherwise the loopback test
  // would reject it for lack of an address.
  if (stored.signal.kind == "ICE" && !stored.signal.candidate.empty()) {
    stored.signal.dropped = !candidate_passes(filter_, stored.signal.candidate);
  }
  stored.to = to;
  stored.body = std::move(body);
  // END and HANDOVER close the link: the next lease opens a new connection.
  if (stored.signal.kind == "END" || stored.signal.kind == "HANDOVER") connection.ended = true;
  // A dropped candidate is stored too: signals() reports it, and poll() skips it.
  stored_.push_back(std::move(stored));
}

void RemoteRoutes::consent(const httplib::Request& request, httplib::Response& response) {
  const auto parsed = parse_json_strict(request.body);
  if (!parsed || !parsed->is_object()) return relay_refuse(response, 400, "Requête invalide.");
  const Json body = *parsed;
  const std::string action = member_text(body, "action");
  const std::string session_id = member_text(body, "sessionId");
  {
    // The body is kept before the session and action are checked, so consents() also shows
    // requests that are refused below. The block frees the mutex before the AgentApi is called.
    std::lock_guard lock(mutex_);
    consents_.push_back(body);
    if (!carries_bearer(request)) note("remote: no Bearer token");
    if (member_text(body, "deviceId").empty()) note("remote: no deviceId");
  }
  const auto session = agents_->session();
  if (!session || member_text(*session, "id") != session_id) return relay_refuse(response, 404, "Session inconnue.");
  if (action == "accept") {
    agents_->consent();
  } else if (action == "decline") {
    // The session stays in place with this status, and since a lease needs ACTIVE, a declined one
    // gets 409.
    agents_->set_session_member("status", "DECLINED");
  } else if (action == "end") {
    agents_->end();
    // Only the technician is told, as the end came from the customer's side. Connections already
    // ended are passed over, so they get no second END.
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      if (connection.session_id == session_id && !connection.ended)
        store(connection, "SERVER", "TECHNICIAN", {{"kind", "END"}});
    }
  } else if (action != "control") {
    return relay_refuse(response, 400, "Action inconnue.");
  }
  // "control" arrives here as well: it is recorded in consents_ and changes nothing else.
  relay_answer(response, 200, Json{{"ok", true}});
}

void RemoteRoutes::transport(const httplib::Request& request, httplib::Response& response) {
  const auto parsed = parse_json_strict(request.body);
  if (!parsed || !parsed->is_object()) return relay_refuse(response, 400, "Requête invalide.");
  Json body = *parsed;
  const std::string action = member_text(body, "action");
  const std::string role = member_text(body, "role");
  const std::string session_id = member_text(body, "sessionId");
  // Read before the lock is taken, so what follows works on this snapshot of the session.
  const auto session = agents_->session();
  std::lock_guard lock(mutex_);
  if (!carries_bearer(request)) note("remote/transport: no Bearer token");
  if (role != "AGENT" && role != "TECHNICIAN") return relay_refuse(response, 400, "Rôle inconnu.");
  // The native proxy names the enrolled device on the customer's calls, and only there.
  if ((role == "AGENT") == member_text(body, "deviceId").empty()) note("remote/transport: deviceId of " + role);
  if (!session || member_text(*session, "id") != session_id) return relay_refuse(response, 404, "Session inconnue.");
  if (action == "lease") {
    // Without an active session no connection is opened, so there is nothing to signal on before
    // the customer accepts.
    if (member_text(*session, "status") != "ACTIVE") return relay_refuse(response, 409, "Session inactive.");
    Connection& connection = current_connection(session_id);
    leases_.push_back(Lease{role, connection.id});
    Json lease = Json::object();
    lease["sessionId"] = session_id;
    lease["connectionId"] = connection.id;
    lease["iceServers"] = ice_servers_;
    lease["expiresAt"] = lease_expiry_text(std::chrono::system_clock::now() + lease_lifetime_);
    return relay_answer(response, 200, Json{{"lease", std::move(lease)}});
  }
  if (action != "signal") return relay_refuse(response, 400, "Action inconnue.");
  const std::string connection_id = member_text(body, "connectionId");
  Connection* connection = nullptr;
  // Both the id and the session must match. An ended connection still matches, so a signal that
  // crosses an END on its way is stored and not refused.
  for (auto& known : connections_) {
    if (known.id == connection_id && known.session_id == session_id) connection = &known;
  }
  if (connection == nullptr) return relay_refuse(response, 404, "Liaison inconnue.");
  const std::string kind = member_text(body, "kind");
  // PAUSE and HANDOVER are missing because clients may not send them; they enter through inject().
  static const std::vector<std::string> allowed = {"OFFER", "ANSWER", "ICE", "RESTART", "END"};
  if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end())
    return relay_refuse(response, 400, "Signal inconnu.");
  // These members address the relay, not the peer; without this step the other side would receive
  // the customer's deviceId.
  for (const char* member : {"action", "role", "deviceId"}) body.erase(member);
  // The empty addressee means the role that did not send it, which poll() works out when asked.
  store(*connection, role, "", std::move(body));
  relay_answer(response, 200, Json{{"ok", true}});
}

void RemoteRoutes::poll(const httplib::Request& request, httplib::Response& response) {
  const std::string role = request.get_param_value("role");
  const std::string connection_id = request.get_param_value("connectionId");
  const std::string after_text = request.get_param_value("after");
  std::lock_guard lock(mutex_);
  if (!carries_bearer(request)) note("remote/transport poll: no Bearer token");
  if (role != "AGENT" && role != "TECHNICIAN") return relay_refuse(response, 400, "Rôle inconnu.");
  // Notes both mismatches at once: an AGENT without a deviceId (true == true) and a TECHNICIAN
  // with one (false == false).
  if ((role == "AGENT") == (!request.has_param("deviceId") || request.get_param_value("deviceId").empty())) {
    note("remote/transport poll: deviceId of " + role);
  }
  // A reference, so that the decrement below reaches the member. The forced failure comes before
  // the count and hands out nothing, so a retry with the same position loses no signal.
  int& failing = role == "AGENT" ? failing_agent_polls_ : failing_technician_polls_;
  if (failing > 0) {
    --failing;
    return relay_refuse(response, 503, "Service indisponible.");
  }
  // Counts from here on, including polls then refused for a bad position or an unknown connection,
  // but not the forced 503 answers.
  ++(role == "AGENT" ? agent_polls_ : technician_polls_);
  long long after = -1;
  try {
    // Throws on a missing or non-numeric position, and on one too large for the type; all of these
    // become a 400.
    after = std::stoll(after_text);
  } catch (const std::exception&) {
    return relay_refuse(response, 400, "Position invalide.");
  }
  const Connection* connection = find_connection(connection_id);
  if (connection == nullptr || connection->session_id != request.get_param_value("sessionId")) {
    return relay_refuse(response, 404, "Liaison inconnue.");
  }
  Json list = Json::array();
  // Signals are not used up by a poll; the client moves on through its position. With 1 OFFER from
  // AGENT, 2 ANSWER from TECHNICIAN and 3 END from SERVER to AGENT, the agent polling after 1 gets
  // 2 and 3, and the technician polling after 0 gets only 1. Dropped candidates leave gaps in the
  // numbers.
  for (const auto& stored : stored_) {
    if (stored.signal.connection_id != connection_id || stored.signal.dropped) continue;
    if (static_cast<long long>(stored.signal.sequence) <= after) continue;
    if (stored.signal.from == role || (!stored.to.empty() && stored.to != role)) continue;
    list.push_back(stored.body);
  }
  relay_answer(response, 200, Json{{"signals", std::move(list)}});
}

namespace {

// The customer's system as the device identity names it (the kernel's name and release).
// The agent of the demonstration and the tests runs on this machine, so it is this one's.
std::string customer_os_version() {
  struct utsname names {};
  if (uname(&names) != 0) return "Linux";
  return std::string(names.sysname) + " " + names.release;
}

}  // namespace

void RemoteRoutes::technician_context(httplib::Response& response) {
  const auto session = agents_->session();
  Json context = Json::object();
  context["source"] = "REAL";
  context["connected"] = true;
  // Fixed values; the expiry lies far ahead so that the authorization does not lapse during a run.
  context["authorization"] = {{"source", "SERVER"},
                              {"userId", "tech-1"},
                              {"expiresAt", "2999-01-01T00:00:00Z"},
                              {"permissions", Json::array({"remote.view"})}};
  if (session) {
    Json shown = Json::object();
    // A member the session lacks is left out, not sent as null; null is kept for the absence of a
    // whole session.
    for (const char* member : {"id", "status", "consentedAt", "capabilities", "startedAt"}) {
      if (session->contains(member)) shown[member] = (*session)[member];
    }
    shown["clientName"] = "Camille Martin";
    shown["deviceName"] = "Ce PC";
    shown["osVersion"] = customer_os_version();
    context["session"] = std::move(shown);
  } else {
    context["session"] = nullptr;
  }
  context["queue"] = Json::array();
  context["canStart"] = true;
  context["error"] = nullptr;
  relay_answer(response, 200, context);
}

void RemoteRoutes::technician_action(const httplib::Request& request, httplib::Response& response) {
  const auto parsed = parse_json_strict(request.body);
  if (!parsed || !parsed->is_object()) return relay_refuse(response, 400, "Requête invalide.");
  const std::string action = member_text(*parsed, "action");
  {
    // The lock ends with this block: the "end" branch calls the AgentApi and then locks again,
    // which would deadlock if it were still held.
    std::lock_guard lock(mutex_);
    technician_actions_.push_back(*parsed);
    if (!carries_bearer(request)) note("remote/technician: no Bearer token");
  }
  if (action == "end") {
    const auto session = agents_->session();
    if (!session || member_text(*session, "id") != member_text(*parsed, "sessionId")) {
      return relay_refuse(response, 404, "Session inconnue.");
    }
    agents_->end();
    // The server tells the customer's sender that the link is over.
    std::lock_guard lock(mutex_);
    // Addressed to the customer's side only, since the technician asked for the end. The END also
    // marks each connection as ended, so a later lease gets a new one.
    for (auto& connection : connections_) {
      if (!connection.ended) store(connection, "SERVER", "AGENT", {{"kind", "END"}});
    }
    return relay_answer(response, 200, Json{{"ok", true}});
  }
  // Acknowledged and recorded, but opens no session; a test does that with offer().
  if (action == "request") return relay_answer(response, 200, Json{{"ok", true}});
  relay_refuse(response, 400, "Action inconnue.");
}

}  // namespace velmo::test
