#include "auth/session_restore.h"

#include <iostream>
#include <optional>
#include <system_error>
#include <utility>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/protected_block.h"
#include "core/runtime.h"
#include "core/server_origin.h"
#include "platform/main_thread.h"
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

void apply_restore(const core::App& app, RestoreOutcome outcome) {
  switch (outcome.kind) {
    case RestoreOutcome::Kind::Nothing:
      return;
    case RestoreOutcome::Kind::Say:
      return say(outcome.message);
    case RestoreOutcome::Kind::Delete: {
      std::error_code error;
      if (!std::filesystem::remove(outcome.path, error) && error) say(expired_session_not_erased_text);
      return;
    }
    case RestoreOutcome::Kind::SignIn: {
      auto state = auth_state(app).lock();
      if (!state) return say(auth_unavailable_text);
      state->session = std::move(outcome.credential);
      state->signed_in = true;
      return;
    }
  }
}

// Resumes the set-up hook once, on the main thread, when the restore is over however it
// ended (its coroutine finished, or was destroyed with a stopping runtime).
class ResumeWhenDone {
 public:
  ResumeWhenDone(const core::App& app, std::function<void()> resume) : app_(&app), resume_(std::move(resume)) {}
  ResumeWhenDone(ResumeWhenDone&& other) noexcept : app_(other.app_), resume_(std::exchange(other.resume_, nullptr)) {}
  ResumeWhenDone& operator=(ResumeWhenDone&&) = delete;
  ~ResumeWhenDone() {
    if (!resume_) return;
    auto* main = app_->find<platform::MainThread>();
    if (main == nullptr) {
      resume_();
      return;
    }
    (void)platform::run_on_main(*main, std::move(resume_));  // a loop that is gone has nothing to resume
  }

 private:
  const core::App* app_;
  std::function<void()> resume_;
};

// `resume` is owned for the coroutine's life: its end resumes the set-up hook.
asio::awaitable<void> restore_in_background(const core::App& app, core::Runtime& runtime,
                                            std::chrono::milliseconds limit, [[maybe_unused]] ResumeWhenDone resume) {
  try {
    auto read = co_await runtime.blocking_within(limit, [&app] { return read_stored_session(app); });
    // A key store that keeps silent counts as unavailable; its late answer is dropped.
    RestoreOutcome outcome = read ? std::move(*read) : RestoreOutcome::say(core::key_store_unavailable_text);
    co_await runtime.blocking([&app, &outcome] { apply_restore(app, std::move(outcome)); });  // may delete
  } catch (...) {
    report_current_exception(std::source_location::current());
  }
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
  // When the coroutine cannot even start, its frame goes at once and set-up goes on.
  (void)runtime.spawn(restore_in_background(app, runtime, limit, ResumeWhenDone(app, std::move(resume))));
}

}  // namespace velmo::auth
