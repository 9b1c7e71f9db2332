// The account side of the local provider: the desktop API's compatibility check, the
// sign-in page that sends the browser back to the loopback redirect, the code exchange
// with its PKCE check, the bootstrap profile, the revocation, the portal's one-time entry
// and simple portal pages under /mon-velmo with a link of every kind the portal view
// sorts. It checks what it receives (headers, PKCE challenge against verifier, one-time
// codes and entries, Bearer tokens) and records what a test wants to read back; a knob
// plays each failure the account has to survive.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "provider/provider.h"

namespace velmo::test {

enum class AccountKnob {
  None,
  CompatibilityDown,        // 503
  CompatibilityOldApi,      // apiVersion 2
  CompatibilityStaging,     // environment "staging"
  CompatibilityTooOld,      // minimumDudaduVersion far ahead
  SignInDenied,             // the sign-in page sends back error=access_denied
  SignInWrongState,         // the sign-in page sends back another state
  TokenRefused,             // the exchange answers 400
  TokenMalformed,           // sessionToken is not of the token form
  BootstrapUnauthorized,    // the profile load answers 401
  BootstrapServerError,     // 500
  LogoutRefused,            // the revocation answers 500
  WebSessionUnauthorized,   // the entry request answers 401
  WebSessionForeignOrigin,  // the entry address on another port
  WebSessionWrongPath,      // the entry address on "/dudadu/entree/"
  WebSessionNoUrl,          // an answer without url
  PortalHangsUp,            // the portal pages end the connection before any answer
};

class AccountService {
 public:
  // Routes the account endpoints and pages on `provider`; `portal_origin` is the origin the
  // entry addresses and portal links name (the program's built-in origin).
  AccountService(Provider& provider, std::string portal_origin);

  void set_knob(AccountKnob knob);
  // Takes `token` as a live session, as if it had been issued (for tests that hold one).
  void add_session(std::string token);
  // A profile other than the default one for the bootstrap.
  void set_profile(Json profile);
  // The profile lists the enrolled device `id` ({"id": id, "name": ...}), as after an
  // association; revoke_device takes it off the account again, as the server does when the
  // device's access is withdrawn (the agent API still verifies its requests).
  void add_device(const std::string& id);
  void revoke_device(const std::string& id);
  // The portal pages embed a frame of another site (`origin` + "/carte") and begin with a
  // link to it (`origin` + "/ailleurs", id "foreign") laid across their top 160 pixels,
  // where a click anywhere follows it.
  void embed_foreign_site(std::string origin);

  // Exchanges whose verifier matched the challenge the sign-in page was given.
  int pkce_verified() const;
  // Tokens issued by the exchange, and those revoked by a logout, in order.
  std::vector<std::string> issued_tokens() const;
  std::vector<std::string> revoked_tokens() const;
  // The `next` of every entry request, and the entries that were used.
  std::vector<std::string> entry_requests() const;
  int entries_used() const;
  // What the provider found wrong in the requests it got (missing or unexpected headers,
  // a reused code, an unknown token...), one line each.
  std::vector<std::string> problems() const;

 private:
  void compatibility(const httplib::Request& request, httplib::Response& response);
  void sign_in_page(const httplib::Request& request, httplib::Response& response);
  void exchange(const httplib::Request& request, httplib::Response& response);
  void bootstrap(const httplib::Request& request, httplib::Response& response);
  void logout(const httplib::Request& request, httplib::Response& response);
  void web_session(const httplib::Request& request, httplib::Response& response);
  void entry(const httplib::Request& request, httplib::Response& response);
  void portal_page(const httplib::Request& request, httplib::Response& response);

  // Under the lock: the live token the request carries as "Bearer …", noting a problem
  // when there is none; also checks the version and environment headers.
  std::optional<std::string> session_of(const httplib::Request& request, std::string_view what);
  void check_version_headers(const httplib::Request& request, std::string_view what);
  void note(std::string problem);

  Provider& provider_;
  std::string portal_origin_;
  mutable std::mutex mutex_;
  AccountKnob knob_ = AccountKnob::None;
  Json profile_;
  std::string foreign_site_;
  struct PendingCode {
    std::string challenge;
    std::string redirect_uri;
  };
  std::map<std::string, PendingCode> codes_;  // one-time codes not yet exchanged
  std::set<std::string> used_codes_;
  std::set<std::string> live_tokens_;
  std::map<std::string, std::string> entries_;  // one-time entry ticket -> next path
  std::set<std::string> portal_cookies_;        // portal sessions opened by an entry
  int pkce_verified_ = 0;
  int entries_used_ = 0;
  std::vector<std::string> issued_;
  std::vector<std::string> revoked_;
  std::vector<std::string> entry_requests_;
  std::vector<std::string> problems_;
};

}  // namespace velmo::test
