/*
 * Drives one sign-in attempt from the command to a stored session. begin_login checks the server,
 * binds a loopback listener, makes the PKCE values and claims a new generation under the AuthState
 * lock; once the window is open it spawns login_flow, which waits for the code, exchanges it and
 * commits the session. The generation ties the window, its close handler and the task to one
 * attempt: they compare it under the lock before changing the state, so a cancelled attempt can't
 * overwrite a newer one. The shared cancel flag is how the listener's wait learns of a
 * cancellation.
 */
#include "auth/sign_in.h"

#include <utility>

#include "auth/agent_link.h"
#include "auth/auth_state.h"
#include "auth/desktop_api.h"
#include "auth/refresh.h"
#include "auth/session.h"
#include "auth/windows.h"
#include "core/main_window.h"
#include "build_config.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/failure.h"
#include "common/url.h"
#include "core/main_thread_call.h"
#include "core/runtime.h"
#include "core/server_origin.h"
#include "platform/main_thread.h"
#include "platform/web_view.h"
#include "common/text.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

// The longest the sign-in waits for the main loop to open its window.
constexpr std::chrono::milliseconds login_window_limit{2000};

// The type is tested before the value, so 1.0, true, -1 and the text "1" all fail.
bool is_integer_one(const Json& value) { return value.is_number_unsigned() && value.get<std::uint64_t>() == 1; }

// Bytes are compared with explicit ranges, so the result doesn't depend on the locale, and any
// byte of a multi-byte UTF-8 character fails.
bool is_token_text(std::string_view text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Returns a copy, and makes a missing member look the same as an explicit null, so callers need
// only one type test.
Json member_or_null(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

// Unpadded, 32 bytes give 43 characters: 256 bits at 6 per character is 42.7, rounded up.
std::string url_safe(std::string_view bytes) { return base64_encode(bytes, Base64Alphabet::UrlSafe, false); }

// Revokes a token that was obtained but cannot be kept; the outcome is ignored.
asio::awaitable<void> revoke_new_token(const core::App& app, const std::string& origin, const std::string& token) {
  auto client = core::build_http_client();
  if (!client) co_return;
  http::Request request = core::new_backend_request("POST", desktop_api_url(origin, "logout"));
  add_desktop_headers(request, token);
  (void)co_await send_desktop_request(app, *client, std::move(request), [](std::uint16_t) { return BodyRead::Skip; });
}

// Steps 2 to 5: the code for a session token, or the failure text.
asio::awaitable<std::expected<std::string, std::string>> exchange_code(const core::App& app,
                                                                       const SignInAttempt& attempt,
                                                                       const std::string& code) {
  auto client = core::build_http_client();
  if (!client) co_return std::unexpected(client.error());
  http::Request request = core::new_backend_request("POST", desktop_api_url(attempt.origin, "auth/token"));
  add_desktop_headers(request, std::nullopt);
  set_json_body(request, exchange_body(code, attempt.redirect_uri, attempt.verifier));
  // Only a 2xx body is read. For any other status the code below answers from the status alone.
  auto plan = [](std::uint16_t status) { return status >= 200 && status <= 299 ? BodyRead::Json : BodyRead::Skip; };
  auto sent = co_await send_desktop_request(app, *client, std::move(request), plan);
  if (!sent) co_return Failure(unreachable_text);
  if (sent->status < 200 || sent->status > 299) {
    co_return Failure(code_refused_text);
  }
  auto value = read_json_answer(*sent);
  if (!value) co_return std::unexpected(std::move(value.error()));
  // An answer that isn't an object becomes null here, so it meets the same refusal as a missing,
  // non-text or malformed sessionToken.
  const Json token = value->is_object() ? member_or_null(*value, "sessionToken") : Json(nullptr);
  if (!token.is_string() || !is_token_text(token.get_ref<const std::string&>())) {
    co_return Failure(login_answer_incorrect_text);
  }
  co_return token.get<std::string>();
}

}  // namespace

std::optional<std::array<std::uint32_t, 3>> parse_version_triple(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = velmo::parse_unsigned_decimal32(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return parts;
}

bool version_below_minimum(std::string_view minimum) {
  const auto ours = parse_version_triple(build::version);
  const auto theirs = parse_version_triple(minimum);
  // This application's own version failing to parse also counts as too old, so an undecidable
  // comparison ends in refusal.
  if (!ours || !theirs) return true;
  // Arrays compare part by part as numbers: 1.9.0 is below 1.10.0, and equal versions are not
  // below.
  return *ours < *theirs;
}

// The origin is taken by value so that it lives in the coroutine's frame across the awaits; app is
// a reference and has to outlive the call.
asio::awaitable<std::expected<void, std::string>> check_compatibility(const core::App& app, std::string origin) {
  auto client = core::build_http_client();
  if (!client) co_return std::unexpected(client.error());
  http::Request request = core::new_backend_request("GET", origin + "/api/desktop/v1/compatibility");
  auto plan = [](std::uint16_t status) { return status >= 200 && status <= 299 ? BodyRead::Json : BodyRead::Skip; };
  auto sent = co_await send_desktop_request(app, *client, std::move(request), plan);
  if (!sent) co_return Failure(backend_unavailable_text);
  if (sent->status < 200 || sent->status > 299) {
    co_return Failure(backend_not_ready_text);
  }
  if (sent->read_failed) co_return Failure(compatibility_unavailable_text);
  // The size is judged before parsing. By the second test a body of 4,096 bytes passes and one of
  // 4,097 fails.
  if (sent->too_large || sent->body.size() > compatibility_body_limit) {
    co_return Failure(compatibility_answer_incorrect_text);
  }
  auto value = parse_json_strict(sent->body);
  if (!value) co_return Failure(compatibility_incorrect_text);
  // Any other JSON value is treated as an empty object, so it fails the protocol test below
  // instead of needing a case of its own.
  const Json object = value->is_object() ? *value : Json::object();
  if (!is_integer_one(member_or_null(object, "apiVersion")) ||
      !is_integer_one(member_or_null(object, "healthProtocol"))) {
    co_return Failure(protocol_incompatible_text);
  }
  if (core::is_foreign_environment(member_or_null(object, "environment"))) {
    co_return Failure(backend_foreign_text);
  }
  // A missing or non-text minimum doesn't parse as a version, so the server is refused rather than
  // taken to have no minimum.
  const Json minimum = member_or_null(object, "minimumDudaduVersion");
  if (version_below_minimum(minimum.is_string() ? minimum.get_ref<const std::string&>() : std::string())) {
    co_return Failure(version_too_old_text);
  }
  co_return std::expected<void, std::string>{};
}

// The hash covers the verifier's base64url text, not the 32 random bytes behind it. exchange_body
// sends that same text, which lets the server recompute the challenge.
std::string code_challenge(std::string_view verifier) { return url_safe(crypto::sha256(verifier)); }

std::optional<Pkce> make_pkce() {
  auto state = crypto::random_bytes(32);
  auto verifier = crypto::random_bytes(32);
  // The state and the verifier are drawn separately because the state travels in the authorize
  // address, while the verifier must stay out of it until the exchange.
  if (!state || !verifier) return std::nullopt;
  Pkce pkce{url_safe(*state), url_safe(*verifier), {}};
  // Only the raw bytes are wiped; the encoded verifier lives on in pkce, and the challenge on the
  // next line is computed from it.
  crypto::wipe(*verifier);
  pkce.challenge = code_challenge(pkce.verifier);
  return pkce;
}

std::optional<std::string> authorize_url(std::string_view origin, std::string_view redirect_uri, const Pkce& pkce) {
  std::string url = std::string(origin) + std::string(authorize_path);
  if (!parse_url(url)) return std::nullopt;
  url += "?" + form_urlencoded_encode({{"client_id", std::string(login_client_id)},
                                       {"redirect_uri", std::string(redirect_uri)},
                                       {"state", pkce.state},
                                       {"code_challenge", pkce.challenge}});
  return url;
}

bool login_navigation_allowed(std::string_view origin, std::string_view redirect_uri, std::string_view target) {
  const auto url = parse_url(target);
  if (!url || !url->username.empty() || !url->password.empty()) return false;
  const auto server = parse_url(origin);
  const auto redirect = parse_url(redirect_uri);
  if (!server || !redirect) return false;
  const std::string target_origin = url->origin();
  // Opaque origins are all written "null", so without the first test two unrelated ones would
  // compare equal.
  if (target_origin != "null" && target_origin == server->origin()) return true;
  return url->scheme == "http" && url->host == "127.0.0.1" && url->port && url->port == redirect->port &&
         url->path == redirect->path && !url->fragment;
}

void fail_login(const core::App& app, std::uint64_t generation, std::string text) {
  // The window of this generation is closed even if the attempt is no longer current; the state
  // below is touched only when it still is.
  close_login_window(app, generation);
  auto record = auth_state(app).lock();
  if (!record || record->generation != generation) return;
  record->pending = false;
  record->error = std::move(text);
  record->login_cancel.reset();
}

std::string exchange_body(std::string_view code, std::string_view redirect_uri, std::string_view verifier) {
  Json body = Json::object();
  body["clientId"] = login_client_id;
  body["code"] = code;
  body["redirectUri"] = redirect_uri;
  body["verifier"] = verifier;
  return to_json_text(body);
}

void on_login_window_event(const core::App& app, std::uint64_t generation, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::CloseRequested) return;
  auto record = auth_state(app).lock();
  if (!record || record->generation != generation || !record->pending) return;
  if (auto cancel = std::exchange(record->login_cancel, nullptr)) cancel->store(true);
  // Raising the generation disowns the running task. If attempt 7 is closed, the state moves to 8;
  // a login_flow still holding 7 then fails its comparison, keeps no session, and its fail_login
  // leaves the cancelled text in place.
  record->generation += 1;
  record->pending = false;
  record->error = std::string(login_cancelled_text);
}

asio::awaitable<std::expected<void, std::string>> open_login_window(const core::App& app, std::string url,
                                                                    std::string origin, std::string redirect_uri,
                                                                    std::uint64_t generation) {
  const std::string unavailable(login_window_unavailable_text);
  // Shared ownership, because the closure that creates the window runs later on the main thread
  // and must keep the host alive until then.
  auto host = app.find_shared<platform::WebViewHost>();
  auto* main = app.find<platform::MainThread>();
  if (host == nullptr || main == nullptr) co_return std::unexpected(unavailable);
  platform::WindowSettings settings;
  settings.label = login_window_label(generation);
  settings.title = std::string(login_window_title);
  settings.url = std::move(url);
  settings.size = {1100, 780};
  settings.min_size = platform::LogicalSize{640, 540};
  settings.browser_arguments = std::string(core::run_time_browser_arguments);
  // The filter owns its two addresses, since it is called for navigations long after this
  // coroutine has finished.
  settings.on_navigation = [origin = std::move(origin),
                            redirect_uri = std::move(redirect_uri)](const std::string& target) {
    return login_navigation_allowed(origin, redirect_uri, target);
  };
  settings.on_new_window = [](const std::string&) {};
  // The handler holds a reference to app, which must therefore outlive the window. The generation
  // is a copy, so the handler goes on naming the attempt it was made for.
  settings.on_event = [&app, generation](platform::WindowEvent& event) {
    on_login_window_event(app, generation, event);
  };
  auto create = [host, settings = std::move(settings)]() mutable {
    return host->create_window(std::move(settings)).has_value();
  };
  // Made once or never: a window the main loop could not start in time is withdrawn, so it
  // never appears after the command has answered its failure.
  const auto created = co_await core::make_on_main_thread(app, login_window_limit, {}, std::move(create));
  // The first test covers a closure that gave no result, the second a host that ran it but
  // couldn't create the window.
  if (!created || !*created) co_return std::unexpected(unavailable);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<core::CommandAnswer> dudadu_begin_login(const core::CommandContext& context) {
  const auto origin = core::server_origin();
  if (!origin) co_return std::unexpected(origin.error());
  // begin_login doesn't repeat these origin checks, so they have to come before it.
  if (auto own = check_enrollment_origin(context.app, *origin); !own) co_return std::unexpected(std::move(own.error()));
  co_return co_await begin_login(context.app, *origin);
}

asio::awaitable<core::CommandAnswer> begin_login(const core::App& app, std::string origin_text) {
  const std::optional<std::string> origin = std::move(origin_text);
  if (auto compatible = co_await check_compatibility(app, *origin); !compatible) {
    co_return Failure(std::move(compatible.error()));
  }
  auto bind = [] { return bind_loopback_listener(); };
  // Binding comes before the PKCE values and the address because the redirect address needs the
  // port actually bound.
  auto listener = co_await core::runtime_for(app).blocking(bind);
  if (!listener) co_return Failure(local_login_not_prepared_text);
  const std::uint16_t port = listener->port();
  if (port == 0) co_return Failure(local_login_unavailable_text);
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + std::string(redirect_path);
  auto pkce = make_pkce();
  if (!pkce) co_return Failure(local_login_not_prepared_text);
  auto url = authorize_url(*origin, redirect_uri, *pkce);
  if (!url) co_return Failure(core::invalid_origin_text);
  auto cancel = std::make_shared<CancelFlag>();
  std::uint64_t generation = 0;
  {
    // The lock ends with this block, before the next await: the window's close handler takes the
    // same lock on the main thread. Two calls can both get this far, since the steps above run
    // unlocked; the first to lock marks itself pending and the second is refused.
    auto record = auth_state(app).lock();
    if (!record) co_return Failure(auth_unavailable_text);
    if (record->pending) co_return Failure(login_already_pending_text);
    if (record->session) co_return Failure(sign_out_before_switching_text);
    // A flag left by an earlier attempt is raised before being replaced, so a wait that still
    // watches it is told to stop.
    if (auto old = std::exchange(record->login_cancel, nullptr)) old->store(true);
    record->generation += 1;
    record->login_cancel = cancel;
    record->pending = true;
    record->error.reset();
    generation = record->generation;
  }
  if (auto opened = co_await open_login_window(app, *url, *origin, redirect_uri, generation); !opened) {
    // The task hasn't been spawned yet, so the attempt is ended here; were pending left set, every
    // later sign-in would be refused as already running.
    cancel->store(true);
    fail_login(app, generation, opened.error());
    co_return Failure(std::move(opened.error()));
  }
  SignInAttempt attempt{std::move(*listener),
                        std::move(pkce->state),
                        std::move(pkce->verifier),
                        redirect_uri,
                        *origin,
                        cancel,
                        generation};
  (void)core::runtime_for(app).spawn(login_flow(app, std::move(attempt)));
  co_return Json(nullptr);
}

asio::awaitable<void> login_flow(const core::App& app, SignInAttempt attempt) {
  const std::uint64_t generation = attempt.generation;
  // Three outcomes: empty when the job threw, an error text when the wait failed, or the code
  // itself.
  std::optional<std::expected<std::string, std::string>> waited;
  try {
    // The closure shares ownership of the flag because run_loopback_server receives it by
    // reference. The state is copied, while the listener is moved and so belongs to the job from
    // here on.
    auto wait = [listener = std::move(attempt.listener), state = attempt.state, cancel = attempt.cancel]() mutable {
      return run_loopback_server(std::move(listener), std::move(state), *cancel);
    };
    waited = co_await core::runtime_for(app).long_job(std::move(wait));
  } catch (...) {
    waited.reset();
  }
  if (!waited) co_return fail_login(app, generation, std::string(interrupted_text));
  if (!*waited) co_return fail_login(app, generation, std::move(waited->error()));
  auto token = co_await exchange_code(app, attempt, **waited);
  if (!token) co_return fail_login(app, generation, std::move(token.error()));

  // The expiry is counted from the App's clock at this moment, not taken from the server's answer.
  Credential credential{std::move(*token), attempt.origin, unix_now_secs(app) + session_lifetime_secs, std::nullopt};
  std::optional<std::string> failure;
  // The key store may take the user's time (a locked keyring prompts): the record is
  // sealed before the lock is taken, so the page's snapshot never waits on it.
  auto sealed = co_await seal_session_within(app, credential, user_action_key_store_limit);
  if (!sealed) {
    failure = std::move(sealed.error());
  } else {
    auto record = auth_state(app).lock();
    if (!record) {
      failure = std::string(auth_unavailable_text);
    } else if (record->generation != generation) {
      failure = std::string(login_cancelled_text);
    } else if (auto saved = write_sealed_session(app, *sealed); !saved) {
      failure = std::move(saved.error());
    } else {
      // A copy, so wiping the local token further down leaves the session's own token intact.
      record->session = credential;
      record->signed_in = true;
      record->pending = false;
      record->login_cancel.reset();
    }
  }
  if (failure) {
    // The AuthState lock has been released by now, so nothing waits on it during this request. The
    // token is wiped only afterwards, because the revocation needs it.
    co_await revoke_new_token(app, credential.origin, credential.token);
    crypto::wipe(credential.token);
    co_return fail_login(app, generation, std::move(*failure));
  }
  crypto::wipe(credential.token);
  close_login_window(app, generation);
  (void)co_await refresh_session(app);
  // Emitted after the refresh has ended, whatever its outcome, so a page that reacts by reading
  // the state doesn't do so before the attempt to load the profile.
  if (auto* host = app.find<platform::WebViewHost>()) (void)host->emit("dudadu:auth-changed", Json(nullptr));
}

}  // namespace velmo::auth
