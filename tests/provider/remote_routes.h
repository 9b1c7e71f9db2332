// The assistance side of the desktop API, as the provider's server brokers a remote
// assistance between a customer's computer and a technician's console: the customer's
// consent and end ("remote"), the link's lease and the signalling relay
// ("remote/transport": published with POST, polled by sequence with GET), and the
// technician's context and actions ("remote/technician"). The session itself is the one the
// agent API offers to the enrolled device, so the customer's agent and both pages follow
// the same record. Knobs: the ICE servers of a lease, its lifetime, failed polls per role,
// and signals the server sends of its own (END, PAUSE, HANDOVER).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "provider/agent_routes.h"
#include "provider/provider.h"

namespace velmo::test {

class RemoteRoutes {
 public:
  // Routes GET/POST /api/desktop/v1/remote, /remote/transport and /remote/technician on
  // `provider`, for the sessions of `agents`.
  static std::shared_ptr<RemoteRoutes> install(Provider& provider, std::shared_ptr<AgentApi> agents);

  // The knob that opens an assistance for the enrolled device: the agent's next heartbeat
  // carries session `id` waiting for the customer's consent, with view, guidance and
  // control granted as a server grants them once the customer accepts.
  void offer(const std::string& id, const std::string& technician = "Léa");

  // What every lease names as its ICE servers (none by default: loopback host candidates).
  void set_ice_servers(Json servers);
  void set_lease_lifetime(std::chrono::milliseconds lifetime);
  // The next `count` polls of `role` ("AGENT" or "TECHNICIAN") answer 503.
  void fail_polls(const std::string& role, int count);
  // Which ICE candidates the relay passes on; the others stay with it, so that the peers
  // try only what passes. The end of candidates (an empty text) always passes.
  enum class CandidateFilter {
    Loopback,  // candidates on 127.0.0.0/8 or ::1 (the default: tests reach only loopback)
    Relay,     // relayed ones ("typ relay"): the two sides meet only through the TURN server
    All,
  };
  void set_candidate_filter(CandidateFilter filter);
  // A signal from the server itself to `role` on the current connection (END, PAUSE,
  // HANDOVER); false without a connection.
  bool inject(const std::string& kind, const std::string& role);

  struct Signal {
    std::string from;  // "AGENT", "TECHNICIAN" or "SERVER"
    std::string kind;
    std::string connection_id;
    std::uint64_t sequence = 0;
    std::string candidate;    // the ICE candidate's text, for ICE
    bool dropped = false;     // held back by the candidate filter
    std::string description;  // the whole body of an OFFER or ANSWER, to print when a link fails
  };
  struct Lease {
    std::string role;
    std::string connection_id;
  };
  std::vector<Signal> signals() const;
  std::vector<Lease> leases() const;
  // The bodies the customer's page sent to "remote" (accept, decline, end, control).
  std::vector<Json> consents() const;
  // The bodies the technician's console sent to "remote/technician" (end, request).
  std::vector<Json> technician_actions() const;
  // Polls answered so far, per role.
  int polls(const std::string& role) const;
  // What the relay found wrong in the requests it got, one line each.
  std::vector<std::string> problems() const;

  std::size_t count(const std::string& kind, const std::string& from) const;

 private:
  explicit RemoteRoutes(std::shared_ptr<AgentApi> agents) : agents_(std::move(agents)) {}
  void consent(const httplib::Request& request, httplib::Response& response);
  void transport(const httplib::Request& request, httplib::Response& response);
  void poll(const httplib::Request& request, httplib::Response& response);
  void technician_context(httplib::Response& response);
  void technician_action(const httplib::Request& request, httplib::Response& response);

  struct Connection {
    std::string id;
    std::string session_id;
    bool ended = false;
  };
  struct Stored {
    Signal signal;
    std::string to;  // empty: the other role
    Json body;       // what a poll hands out
  };
  // Under the lock.
  Connection& current_connection(const std::string& session_id);
  const Connection* find_connection(const std::string& id) const;
  void store(Connection& connection, const std::string& from, const std::string& to, Json body);
  void note(std::string problem);

  std::shared_ptr<AgentApi> agents_;
  mutable std::mutex mutex_;
  Json ice_servers_ = Json::array();
  std::chrono::milliseconds lease_lifetime_{std::chrono::minutes(10)};
  std::vector<Connection> connections_;
  std::vector<Stored> stored_;
  std::vector<Lease> leases_;
  std::uint64_t sequence_ = 0;
  CandidateFilter filter_ = CandidateFilter::Loopback;
  int failing_agent_polls_ = 0;
  int failing_technician_polls_ = 0;
  int agent_polls_ = 0;
  int technician_polls_ = 0;
  std::vector<Json> consents_;
  std::vector<Json> technician_actions_;
  std::vector<std::string> problems_;
};

}  // namespace velmo::test
