/*
 * Plays the account server and its web portal for tests, as routes on a Provider. A sign-in page
 * hands out a one-use code, the exchange turns the code and its PKCE verifier into a session
 * token, and that token opens the profile, the logout and the web session. The web session issues
 * a one-use ticket, which the entry address trades for the cookie that the portal pages ask for.
 * Handlers and test-side accessors share their state under one mutex. Requests that break the
 * protocol are written down as problems for the test to read, and a single knob selects which step
 * misbehaves.
 */
#include "provider/account_service.h"

#include <utility>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/url.h"

namespace velmo::test {
namespace {

// entry() sets this cookie and portal_page() looks it up, so both must use the same name.
constexpr std::string_view portal_cookie = "velmo_portal";

// 32 bytes make 43 characters of unpadded base64. The URL-safe alphabet lets the result stand in a
// query or a cookie without further encoding.
std::string random_token() {
  const auto bytes = crypto::random_bytes(32);
  return base64_encode(bytes.value_or(std::string(32, '\0')), Base64Alphabet::UrlSafe, false);
}

// Makes text fit for element content and for attributes in double quotes; single quotes pass
// unchanged, so attributes must not be written with them. "?code=a&state=b" becomes
// "?code=a&amp;state=b", which the browser reads back as the original address.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The three parts go in as they are, and the title twice, so callers must escape whatever does not
// come from a literal.
std::string page(std::string_view title, std::string_view head, std::string_view body) {
  return "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" + std::string(title) + "</title>" +
         std::string(head) + "</head><body><h1>" + std::string(title) + "</h1>" + std::string(body) + "</body></html>";
}

void answer_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(to_json_text(body), "application/json");
}

Json default_profile() {
  Json profile = Json::object();
  profile["user"] = {{"id", "u-demo"}, {"name", "Camille Martin"}, {"email", "camille@example.test"}};
  // The lists are present though empty, so a reader of the profile finds an array under each name.
  for (const char* list : {"organizations", "services", "equipment", "devices", "entitlements", "permissions"}) {
    profile[list] = Json::array();
  }
  profile["technician"] = {{"available", true}};
  return profile;
}

// Splits the header at semicolons and returns the first match. With "a=1; velmo_portal=T" the
// first pair fails, the second loses its leading space, matches "velmo_portal=" and gives "T".
// Keeping the "=" in the wanted text stops a longer name with the same beginning from matching.
std::optional<std::string> cookie_value(const httplib::Request& request, std::string_view name) {
  const std::string header = request.get_header_value("Cookie");
  const std::string wanted = std::string(name) + "=";
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string_view pair(header.data() + at, end - at);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    if (pair.starts_with(wanted)) return std::string(pair.substr(wanted.size()));
    // After the last pair this lands one past the header's end, which ends the loop.
    at = end + 1;
  }
  return std::nullopt;
}

// The links of every kind the portal view sorts, by id.
std::string portal_links() {
  return "<ul>"
         "<li><a id=\"page-factures\" href=\"/mon-velmo/factures?page=2\">Factures</a></li>"
         "<li><a id=\"deep-requests\" href=\"/dudadu/ouvrir/demandes\">Mes demandes</a></li>"
         "<li><a id=\"deep-remote\" href=\"/dudadu/ouvrir/aide-a-distance\">Aide à distance</a></li>"
         "<li><a id=\"external\" href=\"https://partenaire.example.test/aide\">Partenaire</a></li>"
         "<li><a id=\"mail\" href=\"mailto:support@velmo.example.test\">Écrire</a></li>"
         "<li><a id=\"phone\" href=\"tel:+33100000000\">Appeler</a></li>"
         "<li><a id=\"new-window\" href=\"/mon-velmo/contrats\" target=\"_blank\">Contrats (nouvelle fenêtre)</a></li>"
         "<li><a id=\"legal\" href=\"/cgv\">CGV</a></li>"
         "<li><a id=\"sign-out\" href=\"/connexion\">Se reconnecter</a></li>"
         "<li><a id=\"login\" href=\"/login\">Autre compte</a></li>"
         "</ul>";
}

}  // namespace

AccountService::AccountService(Provider& provider, std::string portal_origin)
    : provider_(provider), portal_origin_(std::move(portal_origin)), profile_(default_profile()) {
  // Turns a member function into a route handler. The handlers hold `this`, so the service must
  // stay in place and alive for as long as the provider can call them.
  auto bind = [this](void (AccountService::*serve)(const httplib::Request&, httplib::Response&)) {
    return [this, serve](const httplib::Request& request, httplib::Response& response) {
      (this->*serve)(request, response);
    };
  };
  provider_.route("GET", "/api/desktop/v1/compatibility", bind(&AccountService::compatibility));
  provider_.route("GET", "/dudadu/connexion", bind(&AccountService::sign_in_page));
  provider_.route("POST", "/api/desktop/v1/auth/token", bind(&AccountService::exchange));
  provider_.route("GET", "/api/desktop/v1/bootstrap", bind(&AccountService::bootstrap));
  provider_.route("POST", "/api/desktop/v1/logout", bind(&AccountService::logout));
  provider_.route("POST", "/api/desktop/v1/web-session", bind(&AccountService::web_session));
  provider_.route("GET", "/dudadu/entree", bind(&AccountService::entry));
  provider_.route("GET", "/mon-velmo", bind(&AccountService::portal_page));
  provider_.route("GET", "/mon-velmo/*", bind(&AccountService::portal_page));
  // Scripted answers without a cookie check: entry() and portal_page() redirect to /connexion, and
  // the redirect has to end on a page that opens for everyone.
  for (const char* path : {"/connexion", "/login"}) {
    provider_.script("GET", path,
                     {.body = page("Connexion au portail", "", "<p>Identifiez-vous.</p>"),
                      .content_type = "text/html; charset=utf-8"});
  }
  for (const char* path : {"/cgv", "/tarifs"}) {
    provider_.script("GET", path,
                     {.body = page("Conditions", "", "<p><a href=\"/mon-velmo\">Retour</a></p>"),
                      .content_type = "text/html; charset=utf-8"});
  }
}

void AccountService::set_knob(AccountKnob knob) {
  std::lock_guard lock(mutex_);
  // There is one knob, so setting a fault ends the one before it.
  knob_ = knob;
}

void AccountService::add_device(const std::string& id) {
  std::lock_guard lock(mutex_);
  // set_profile() may have installed a profile without a device list, so one is made before the
  // push.
  if (!profile_["devices"].is_array()) profile_["devices"] = Json::array();
  profile_["devices"].push_back(Json{{"id", id}, {"name", "Ordinateur de test"}});
}

void AccountService::revoke_device(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!profile_["devices"].is_array()) return;
  Json kept = Json::array();
  // Copies everything but the matches, so several devices with the same id all go, and entries
  // that are not objects stay.
  for (const Json& device : profile_["devices"]) {
    if (!(device.is_object() && device.value("id", "") == id)) kept.push_back(device);
  }
  profile_["devices"] = std::move(kept);
}

void AccountService::embed_foreign_site(std::string origin) {
  std::lock_guard lock(mutex_);
  // portal_page() adds the foreign link and frame only while this is not empty.
  foreign_site_ = std::move(origin);
}

void AccountService::add_session(std::string token) {
  std::lock_guard lock(mutex_);
  // The token works as if a sign-in had issued it, but it does not appear in issued_tokens().
  live_tokens_.insert(std::move(token));
}

void AccountService::set_profile(Json profile) {
  std::lock_guard lock(mutex_);
  profile_ = std::move(profile);
}

int AccountService::pkce_verified() const {
  std::lock_guard lock(mutex_);
  return pkce_verified_;
}
std::vector<std::string> AccountService::issued_tokens() const {
  // The accessors return copies made under the lock, since a handler may append while the test
  // reads.
  std::lock_guard lock(mutex_);
  return issued_;
}
std::vector<std::string> AccountService::revoked_tokens() const {
  // Holds every Bearer token presented to logout, including those it answered with an error.
  std::lock_guard lock(mutex_);
  return revoked_;
}
std::vector<std::string> AccountService::entry_requests() const {
  std::lock_guard lock(mutex_);
  return entry_requests_;
}
int AccountService::entries_used() const {
  // Counts tickets redeemed at the entry address, not tickets issued.
  std::lock_guard lock(mutex_);
  return entries_used_;
}
std::vector<std::string> AccountService::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// Takes no lock, and neither do the two helpers below: they run inside handlers that already hold
// mutex_.
void AccountService::note(std::string problem) { problems_.push_back(std::move(problem)); }

// Only records what is missing; the request goes on. A request without either header leaves two
// problems.
void AccountService::check_version_headers(const httplib::Request& request, std::string_view what) {
  if (request.get_header_value("x-velmo-dudadu-version").empty()) note(std::string(what) + ": no version header");
  if (request.get_header_value("x-velmo-dudadu-environment") != "production") {
    note(std::string(what) + ": environment header is not production");
  }
}

// Returns the token if it is live, and otherwise notes why not. It leaves the response alone, so
// the caller has to send the 401.
std::optional<std::string> AccountService::session_of(const httplib::Request& request, std::string_view what) {
  check_version_headers(request, what);
  const std::string authorization = request.get_header_value("authorization");
  if (!authorization.starts_with("Bearer ")) {
    note(std::string(what) + ": no Bearer token");
    return std::nullopt;
  }
  // 7 is the length of "Bearer ", space included.
  std::string token = authorization.substr(7);
  if (!live_tokens_.contains(token)) {
    note(std::string(what) + ": unknown or revoked token");
    return std::nullopt;
  }
  return token;
}

void AccountService::compatibility(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  // This request is expected to carry neither a session nor a version. Either header is noted as a
  // problem, yet the answer is still given.
  if (request.has_header("authorization") || request.has_header("x-velmo-dudadu-version")) {
    note("compatibility: carries headers it must not");
  }
  Json answer = {
      {"apiVersion", 1}, {"healthProtocol", 1}, {"environment", "production"}, {"minimumDudaduVersion", "0.1.0"}};
  // Apart from the 503, each of these knobs changes one field of a good answer, so a test knows
  // which check must object. Knobs meant for other steps leave the answer as it is.
  switch (knob_) {
    case AccountKnob::CompatibilityDown:
      return answer_json(response, 503, Json{{"error", "maintenance"}});
    case AccountKnob::CompatibilityOldApi:
      answer["apiVersion"] = 2;
      break;
    case AccountKnob::CompatibilityStaging:
      answer["environment"] = "staging";
      break;
    case AccountKnob::CompatibilityTooOld:
      answer["minimumDudaduVersion"] = "999.0.0";
      break;
    default:
      break;
  }
  answer_json(response, 200, answer);
}

void AccountService::sign_in_page(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const std::string client = request.get_param_value("client_id");
  const std::string redirect_uri = request.get_param_value("redirect_uri");
  const std::string state = request.get_param_value("state");
  const std::string challenge = request.get_param_value("code_challenge");
  const auto redirect = parse_url(redirect_uri);
  const bool loopback = redirect && redirect->scheme == "http" && redirect->host == "127.0.0.1" && redirect->port &&
                        redirect->path == "/velmo-auth" && !redirect->query;
  // An S256 challenge is a SHA-256 digest of 32 bytes, which is 43 characters in unpadded base64;
  // the state is held to the same length.
  if (client != "velmo-dudadu" || !loopback || state.size() != 43 || challenge.size() != 43) {
    note("sign-in page: a malformed authorize address");
    response.status = 400;
    response.set_content(page("Connexion Velmo", "", "<p>Demande de connexion incorrecte.</p>"),
                         "text/html; charset=utf-8");
    return;
  }
  FormPairs back;
  if (knob_ == AccountKnob::SignInDenied) {
    back = {{"error", "access_denied"}, {"state", state}};
  } else {
    std::string code = random_token();
    // The challenge and redirect address are kept under the code, because exchange() has to
    // compare them with what the client sends later.
    codes_[code] = PendingCode{challenge, redirect_uri};
    // With SignInWrongState the code is real and only the state is foreign, so the client has to
    // refuse on the state alone.
    back = {{"code", code}, {"state", knob_ == AccountKnob::SignInWrongState ? random_token() : state}};
  }
  const std::string target = redirect_uri + "?" + form_urlencoded_encode(back);
  // The address is already percent-encoded, but its "&" still needs escaping inside the two
  // attributes. The page follows it by itself after a second, or at once through the link.
  const std::string escaped = html_escape(target);
  response.set_content(
      page("Connexion Velmo", "<meta http-equiv=\"refresh\" content=\"1;url=" + escaped + "\">",
           "<p>Connexion de Camille Martin…</p><p><a id=\"continuer\" href=\"" + escaped + "\">Continuer</a></p>"),
      "text/html; charset=utf-8");
}

void AccountService::exchange(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  check_version_headers(request, "exchange");
  if (request.has_header("authorization")) note("exchange: carries a token");
  const auto body = parse_json_strict(request.body);
  // An unreadable body, a missing field and a field that is not a string all give an empty text,
  // which then fails the checks below like any wrong value.
  const auto text = [&](const char* name) {
    return body && body->is_object() && body->contains(name) && (*body)[name].is_string()
               ? (*body)[name].get<std::string>()
               : std::string();
  };
  const std::string code = text("code");
  const auto pending = codes_.find(code);
  if (pending == codes_.end()) {
    note(used_codes_.contains(code) ? "exchange: a code used twice" : "exchange: an unknown code");
    return answer_json(response, 400, Json{{"error", "invalid_grant"}});
  }
  // Copied before the erase, which invalidates the iterator. The code is spent before the other
  // checks, so a wrong client or verifier costs it too, and a retry is noted as a code used twice.
  const PendingCode expected = pending->second;
  codes_.erase(pending);
  used_codes_.insert(code);
  if (text("clientId") != "velmo-dudadu" || text("redirectUri") != expected.redirect_uri) {
    note("exchange: client or redirect address differs from the sign-in's");
    return answer_json(response, 400, Json{{"error", "invalid_grant"}});
  }
  // Repeats the client's own derivation, the SHA-256 of the verifier in unpadded URL-safe base64,
  // so the result can be compared with the stored challenge as text.
  const std::string challenge = base64_encode(crypto::sha256(text("verifier")), Base64Alphabet::UrlSafe, false);
  if (challenge != expected.challenge) {
    note("exchange: the verifier does not match the challenge");
    return answer_json(response, 400, Json{{"error", "invalid_grant"}});
  }
  // Counted before the token knobs act, so a test can see that the proof was right even when the
  // token is then refused or malformed.
  pkce_verified_ += 1;
  if (knob_ == AccountKnob::TokenRefused) return answer_json(response, 400, Json{{"error", "invalid_grant"}});
  if (knob_ == AccountKnob::TokenMalformed) return answer_json(response, 200, Json{{"sessionToken", "court"}});
  std::string token = random_token();
  live_tokens_.insert(token);
  issued_.push_back(token);
  answer_json(response, 200, Json{{"sessionToken", token}});
}

void AccountService::bootstrap(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  // Answers before the token is looked at, so this fault notes no problem. BootstrapUnauthorized
  // acts after session_of(), and the request's headers are still checked.
  if (knob_ == AccountKnob::BootstrapServerError) return answer_json(response, 500, Json{{"error", "Panne."}});
  const auto token = session_of(request, "bootstrap");
  if (!token || knob_ == AccountKnob::BootstrapUnauthorized) return answer_json(response, 401, Json::object());
  answer_json(response, 200, profile_);
}

void AccountService::logout(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const std::string authorization = request.get_header_value("authorization");
  check_version_headers(request, "logout");
  if (!authorization.starts_with("Bearer ")) {
    note("logout: no Bearer token");
    return answer_json(response, 401, Json::object());
  }
  const std::string token = authorization.substr(7);
  // Recorded before the knob and before the lookup, so the test sees the attempt whatever the
  // answer. Unlike session_of(), this handler does not note an unknown token as a problem.
  revoked_.push_back(token);
  // The refusal comes before the erase, so the token stays live and still opens the other routes.
  if (knob_ == AccountKnob::LogoutRefused) return answer_json(response, 500, Json{{"error", "Panne."}});
  // A second logout with the same token finds nothing to erase and gets 401.
  if (live_tokens_.erase(token) == 0) return answer_json(response, 401, Json::object());
  response.status = 204;
}

void AccountService::web_session(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const auto token = session_of(request, "web-session");
  if (!token || knob_ == AccountKnob::WebSessionUnauthorized) return answer_json(response, 401, Json::object());
  const auto body = parse_json_strict(request.body);
  // The body must hold "next" and nothing else; one extra member is enough for a 400.
  if (!body || !body->is_object() || body->size() != 1 || !body->contains("next") || !(*body)["next"].is_string()) {
    note("web-session: a body other than {\"next\": path}");
    return answer_json(response, 400, Json{{"error", "Demande incorrecte."}});
  }
  const std::string next = (*body)["next"].get<std::string>();
  entry_requests_.push_back(next);
  const std::string ticket = random_token();
  // The ticket is stored before the knob acts, so with a foreign origin or a wrong path the ticket
  // itself is good and only the address is at fault.
  entries_[ticket] = next;
  std::string origin = portal_origin_;
  std::string path = "/dudadu/entree";
  // Each fault spoils one part of the answer: the member is called "address" instead of "url", the
  // origin is another one, or the path ends in a slash, as in "/dudadu/entree/?ticket=".
  switch (knob_) {
    case AccountKnob::WebSessionNoUrl:
      return answer_json(response, 200, Json{{"address", origin + path}});
    case AccountKnob::WebSessionForeignOrigin:
      origin = "https://127.0.0.1:1";
      break;
    case AccountKnob::WebSessionWrongPath:
      path += "/";
      break;
    default:
      break;
  }
  answer_json(response, 200, Json{{"url", origin + path + "?ticket=" + ticket}});
}

void AccountService::entry(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const auto ticket = entries_.find(request.get_param_value("ticket"));
  if (ticket == entries_.end()) {
    note("entry: an unknown or used ticket");
    return response.set_redirect("/connexion", 302);
  }
  // Copied before the erase, as the iterator is invalid afterwards. Erasing makes the ticket good
  // for one visit; a reload is noted and sent to /connexion.
  const std::string next = ticket->second;
  entries_.erase(ticket);
  entries_used_ += 1;
  const std::string cookie = random_token();
  portal_cookies_.insert(cookie);
  // Path=/ makes the browser send the cookie to the portal pages as well, not just below /dudadu.
  // HttpOnly keeps it from the page's scripts.
  response.set_header("Set-Cookie", std::string(portal_cookie) + "=" + cookie + "; Path=/; Secure; HttpOnly");
  response.set_redirect(next, 302);
}

void AccountService::portal_page(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const auto cookie = cookie_value(request, portal_cookie);
  // The cookie is checked before the knob, so only a signed-in visitor meets the dropped
  // connection.
  if (!cookie || !portal_cookies_.contains(*cookie)) return response.set_redirect("/connexion", 302);
  if (knob_ == AccountKnob::PortalHangsUp) return Provider::hang_up(request);
  std::string foreign;
  if (!foreign_site_.empty()) {
    const std::string site = html_escape(foreign_site_);
    // The link is laid over the top 160 pixels of the page at full width, and the empty block of
    // the same height pushes the rest of the content below it.
    foreign = "<a id=\"foreign\" href=\"" + site +
              "/ailleurs\" style=\"position:absolute;left:0;top:0;right:0;height:160px;background:#dde6f5\">"
              "Plan d’accès (site partenaire)</a><div style=\"height:160px\"></div>"
              "<iframe id=\"foreign-frame\" src=\"" +
              site + "/carte\" width=\"400\" height=\"120\"></iframe>";
  }
  // The path comes from the request and page() inserts the title unescaped, so it is escaped here.
  const std::string title = "Mon Velmo " + html_escape(request.path);
  response.set_content(page(title, "", foreign + "<p>Bonjour Camille.</p>" + portal_links()),
                       "text/html; charset=utf-8");
}

}  // namespace velmo::test
