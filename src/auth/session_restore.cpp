#include "auth/session_restore.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/main_thread_call.h"
#include "core/protected_block.h"
#include "core/runtime.h"
#include "core/server_origin.h"
#include "platform/main_thread.h"
#include "platform/web_view.h"
#include "auth/refresh.h"
#include "auth/auth_texts.h"

namespace velmo::auth {
namespace {

void say(std::string_view message) { std::cerr << "Velmo ID: " << message << std::endl; }

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// What reading the stored session came to, and what the restore then does.
struct RestoreOutcome {
  enum class Kind { Nothing, Say, Delete, SignIn };
  Kind kind = Kind::Nothing;
  std::string message;                   // Say
  std::filesystem::path path;            // Delete
  std::optional<Credential> credential;  // SignIn

  static RestoreOutcome say(std::string_view text) { return {Kind::Say, std::string(text), {}, {}}; }
  static RestoreOutcome remove(std::filesystem::path file) { return {Kind::Delete, {}, std::move(file), {}}; }
};

// The restore up to its decision: the file, the key store, the record and its checks. It
// changes nothing, so a decision that comes too late can be dropped whole.
RestoreOutcome read_stored_session(const core::App& app) {
  const auto folder = core::app_data_folder(app);
  if (!folder) return RestoreOutcome::say(folder.error());
  const std::filesystem::path path = *folder / stored_session_name;
  std::error_code error;
  if (!std::filesystem::exists(path, error) || error) return {};
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > stored_session_max_bytes) return RestoreOutcome::say(session_unreadable_text);
  auto block = read_file_capped(path, stored_session_max_bytes);
  if (!block) return RestoreOutcome::say(session_unreadable_text);
  auto plaintext = core::unprotect_block(app, *block);
  if (!plaintext) return RestoreOutcome::say(plaintext.error());
  auto credential = parse_credential(*plaintext);
  crypto::wipe(*plaintext);
  if (!credential) return RestoreOutcome::say(connection_incorrect_text);
  if (!is_session_token(credential->token)) return RestoreOutcome::remove(path);
  const auto origin = core::server_origin();
  if (!origin) return RestoreOutcome::say(origin.error());
  if (credential->origin != *origin || credential->expires <= unix_now_secs(app)) return RestoreOutcome::remove(path);
  return {RestoreOutcome::Kind::SignIn, {}, {}, std::move(*credential)};
}

// `generation`: the account state's generation when the restore began. A record read after
// the user signed in, or began to, is dropped: the user's own session wins.
// True when the restore signed the account in.
bool apply_restore(const core::App& app, RestoreOutcome outcome, std::optional<std::uint64_t> generation = {}) {
  switch (outcome.kind) {
    case RestoreOutcome::Kind::Nothing:
      return false;
    case RestoreOutcome::Kind::Say:
      say(outcome.message);
      return false;
    case RestoreOutcome::Kind::Delete: {
      std::error_code error;
      if (!std::filesystem::remove(outcome.path, error) && error) say(expired_session_not_erased_text);
      return false;
    }
    case RestoreOutcome::Kind::SignIn: {
      auto state = auth_state(app).lock();
      if (!state) {
        say(auth_unavailable_text);
        return false;
      }
      if (generation && (state->generation != *generation || state->session || state->pending)) return false;
      state->session = std::move(outcome.credential);
      state->signed_in = true;
      return true;
    }
  }
  return false;
}

// Resumes the set-up hook once, on the main thread (where it stands when the App has no
// main thread): at the restore's end or at the wait's limit, whichever comes first.
class ResumeOnce {
 public:
  ResumeOnce(const core::App& app, std::function<void()> resume) : app_(&app), resume_(std::move(resume)) {}

  void operator()() {
    std::function<void()> resume;
    {
      std::lock_guard held(mutex_);
      resume = std::exchange(resume_, nullptr);
    }
    if (!resume) return;
    if (app_->find<platform::MainThread>() == nullptr) {
      resume();
      return;
    }
    (void)core::queue_on_main_thread(*app_, std::move(resume));  // a loop that is gone has nothing to resume
  }

  bool resumed() const {
    std::lock_guard held(mutex_);
    return !resume_;
  }

 private:
  const core::App* app_;
  mutable std::mutex mutex_;
  std::function<void()> resume_;
};

// Resumes when it goes, however the coroutine that owns it ended (it finished, or was
// destroyed with a stopping runtime).
class ResumeWhenDone {
 public:
  explicit ResumeWhenDone(std::shared_ptr<ResumeOnce> once) : once_(std::move(once)) {}
  ResumeWhenDone(ResumeWhenDone&& other) noexcept = default;
  ResumeWhenDone& operator=(ResumeWhenDone&&) = delete;
  ~ResumeWhenDone() {
    if (once_) (*once_)();
  }
  bool resumed() const { return once_->resumed(); }

 private:
  std::shared_ptr<ResumeOnce> once_;
};

std::uint64_t current_generation(const core::App& app) {
  auto state = auth_state(app).lock();
  return state ? state->generation : 0;
}

// The restore waits for the key store as long as it takes (a keyring unlocked at login may
// answer late); the start goes on at the limit, and a record read after it still signs the
// account in, unless the user has signed in meanwhile.
asio::awaitable<void> restore_in_background(const core::App& app, core::Runtime& runtime, std::uint64_t generation,
                                            ResumeWhenDone resume) {
  try {
    auto outcome = co_await runtime.blocking([&app] { return read_stored_session(app); });
    const bool late = resume.resumed();
    const auto signed_in = co_await runtime.blocking([&app, &outcome, late, generation] {
      return apply_restore(app, std::move(outcome), late ? std::optional(generation) : std::nullopt);  // may delete
    });
    if (!late || !signed_in) co_return;
    (void)co_await refresh_session(app);
    if (auto* host = app.find<platform::WebViewHost>()) (void)host->emit("dudadu:auth-changed", Json(nullptr));
  } catch (...) {
    report_current_exception(std::source_location::current());
  }
}

asio::awaitable<void> resume_at_limit(std::chrono::milliseconds limit, [[maybe_unused]] ResumeWhenDone resume) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::error_code ended;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
}

}  // namespace

bool is_session_token(std::string_view text) {
  if (text.size() != 43) return false;
  for (const char c : text) {
    if (!is_token_character(c)) return false;
  }
  return true;
}

std::expected<Credential, std::string> parse_credential(std::string_view bytes) {
  const std::string invalid = "invalid credential";
  auto parsed = parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid);
  const Json& record = *parsed;
  const auto token = record.find("token");
  const auto origin = record.find("origin");
  const auto expires = record.find("expires");
  if (token == record.end() || !token->is_string() || origin == record.end() || !origin->is_string() ||
      expires == record.end() || !expires->is_number_unsigned()) {
    return std::unexpected(invalid);
  }
  Credential credential;
  credential.token = token->get<std::string>();
  credential.origin = origin->get<std::string>();
  credential.expires = expires->get<std::uint64_t>();
  if (const auto space = record.find("activeSpace"); space != record.end() && !space->is_null()) {
    if (!space->is_string()) return std::unexpected(invalid);
    credential.active_space = space->get<std::string>();
  }
  return credential;
}

std::uint64_t unix_now_secs(const core::App& app) { return core::now_ms(app) / 1000; }

void restore_stored_session(const core::App& app) { apply_restore(app, read_stored_session(app)); }

void restore_stored_session_off_main(const core::App& app, std::function<void()> resume,
                                     std::chrono::milliseconds limit) {
  core::Runtime& runtime = core::runtime_for(app);
  auto once = std::make_shared<ResumeOnce>(app, std::move(resume));
  // When a coroutine cannot even start, its frame goes at once and set-up goes on.
  (void)runtime.spawn(restore_in_background(app, runtime, current_generation(app), ResumeWhenDone(once)));
  (void)runtime.spawn(resume_at_limit(limit, ResumeWhenDone(once)));
}

}  // namespace velmo::auth
