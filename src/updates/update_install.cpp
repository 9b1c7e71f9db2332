#include "updates/update_install.h"

#include <chrono>
#include <memory>

#include "core/diagnostics.h"
#include "core/main_thread_call.h"
#include "core/runtime.h"
#include "engine/remote_runtime_state.h"
#include "platform/main_thread.h"
#include "platform/self_update.h"
#include "platform/web_view.h"
#include "updates/relaunch_record.h"
#include "updates/update_snapshot.h"

namespace velmo::updates {
namespace {

constexpr auto presence_wait = std::chrono::seconds(2);
constexpr std::string_view main_label = "main";

WindowPresence ask_window(const platform::WebViewHost& host) {
  WindowPresence presence;
  presence.exists = host.exists(main_label);
  if (!presence.exists) return presence;
  if (auto visible = host.is_visible(main_label)) presence.visible = *visible;
  if (auto minimized = host.is_minimized(main_label)) presence.minimized = *minimized;
  return presence;
}

// The refusals that need no lock held beyond their own test, in the installation's order.
std::optional<std::string_view> refusal_before_install(const core::App& app) {
  {
    auto runtime = engine::remote_runtime_state(app).lock();
    if (!runtime) return assistance_unavailable_text;
    if (runtime->session && engine::is_assistance_status(runtime->session->status)) return finish_assistance_text;
  }
  auto record = update_state(app).record.lock();
  if (!record) return updates_unavailable_text;
  if (!record->pending_update) return no_pending_update_text;
  return std::nullopt;
}

platform::UpdateOffer offer_of(const PendingUpdate& update) {
  return platform::UpdateOffer{update.version, update.download_url, update.signature, update.release};
}

}  // namespace

std::string_view install_mode_word(InstallMode mode) {
  return mode == InstallMode::UserAccepted ? "USER_ACCEPTED" : "AUTOMATIC";
}

WindowPresence main_window_presence(const core::App& app) {
  const auto* host = app.find<platform::WebViewHost>();
  if (host == nullptr) return {};
  auto* main = app.find<platform::MainThread>();
  if (main == nullptr || main->is_main_thread()) return ask_window(*host);
  auto asked = core::call_on_main_thread(app, presence_wait, [host] { return ask_window(*host); });
  if (asked) return *asked;
  // The main loop did not answer: the window exists, its state is unknown.
  return WindowPresence{.exists = true};
}

bool counts_as_hidden(const WindowPresence& presence) { return !presence.exists || presence.visible == false; }

std::string install_update(const core::App& app, InstallMode mode) {
  auto flag = CheckFlag::take(update_state(app));
  if (!flag) return std::string(check_running_text);
  // Asked before any lock: the main thread may itself be waiting for the runtime lock.
  const bool hidden = counts_as_hidden(main_window_presence(app));
  return install_update(app, mode, std::move(*flag), hidden);
}

// `flag` is held, not read: it goes when the attempt has ended, after the locks.
std::string install_update(const core::App& app, InstallMode mode, [[maybe_unused]] CheckFlag flag, bool hidden) {
  // Held until the attempt has ended, so no assistance can start in between.
  auto runtime = engine::remote_runtime_state(app).lock();
  if (!runtime) return std::string(assistance_unavailable_text);
  if (runtime->session && engine::is_assistance_status(runtime->session->status)) {
    return std::string(finish_assistance_text);
  }
  PendingUpdate update;
  {
    auto record = update_state(app).record.lock();
    if (!record) return std::string(updates_unavailable_text);
    if (!record->pending_update) return std::string(no_pending_update_text);
    update = std::move(*record->pending_update);
    record->pending_update.reset();
    record->status = std::string(status::installing);
  }

  core::record_diagnostic(app, "UPDATE_INSTALL", install_mode_word(mode));
  [[maybe_unused]] const bool stored = store_relaunch_record(app, Relaunch{update.version, hidden, now_ms(app)});

  auto* plugin = app.find<platform::SelfUpdate>();
  std::expected<void, platform::UpdateError> installed =
      std::unexpected(platform::UpdateError{platform::UpdateErrorKind::Install, "no self-update plugin"});
  if (plugin != nullptr) installed = plugin->install(offer_of(update), update.archive);
  update = PendingUpdate{};  // the archive bytes go in both outcomes

  if (installed) {
    // Does not come back when the new program starts; when it cannot start, the new
    // installation is in place and the record stays for the next start.
    [[maybe_unused]] auto restarted = plugin->restart();
  } else {
    remove_relaunch_record(app);
  }
  set_update_status(app, status::error, install_failed_text);
  return std::string(install_not_confirmed_text);
}

core::CommandAnswer start_user_installation(const core::App& app) {
  auto flag = CheckFlag::take(update_state(app));
  if (!flag) return std::unexpected(std::string(check_running_text));
  if (const auto refused = refusal_before_install(app)) return std::unexpected(std::string(*refused));
  const bool hidden = counts_as_hidden(main_window_presence(app));
  // The installation tests again under the runtime lock, which it holds to the end; should
  // an assistance start in between, it refuses and the update stays ready.
  auto owned = std::make_shared<CheckFlag>(std::move(*flag));
  const bool started = core::runtime_for(app).spawn_blocking_detached([&app, owned, hidden]() mutable {
    [[maybe_unused]] auto answer = install_update(app, InstallMode::UserAccepted, std::move(*owned), hidden);
  });
  if (!started) return std::unexpected(std::string(install_not_confirmed_text));
  return Json(nullptr);
}

}  // namespace velmo::updates
