#include "updates/update_install.h"

#include <chrono>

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

platform::UpdateOffer offer_of(const PendingUpdate& update) {
  return platform::UpdateOffer{update.version, update.download_url, update.signature, update.release};
}

// The installation's mark in the runtime record, taken off on every way out of the attempt
// that set it (a successful restart never comes back to it).
class InstallingMark {
 public:
  explicit InstallingMark(const core::App& app) : app_(app) {}
  InstallingMark(const InstallingMark&) = delete;
  InstallingMark& operator=(const InstallingMark&) = delete;
  ~InstallingMark() {
    if (auto runtime = engine::remote_runtime_state(app_).lock()) runtime->update_installing = false;
  }

 private:
  const core::App& app_;
};

bool is_foreign_folder(platform::UpdateErrorKind kind) {
  using Kind = platform::UpdateErrorKind;
  return kind == Kind::NoManifest || kind == Kind::DamagedManifest || kind == Kind::ForeignEntries;
}

// The journal's word for why an installation failed.
std::string_view failure_word(platform::UpdateErrorKind kind) {
  switch (kind) {
    case platform::UpdateErrorKind::NoManifest:
      return "NO_MANIFEST";
    case platform::UpdateErrorKind::DamagedManifest:
      return "DAMAGED_MANIFEST";
    case platform::UpdateErrorKind::ForeignEntries:
      return "FOREIGN_ENTRIES";
    default:
      return "FAILED";
  }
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

// `flag` is held, not read: it goes when the attempt has ended, after the mark.
std::string install_update(const core::App& app, InstallMode mode, [[maybe_unused]] CheckFlag flag, bool hidden) {
  PendingUpdate update;
  {
    auto runtime = engine::remote_runtime_state(app).lock();
    if (!runtime) return std::string(assistance_unavailable_text);
    if (runtime->session && engine::is_assistance_status(runtime->session->status)) {
      return std::string(finish_assistance_text);
    }
    {
      auto record = update_state(app).record.lock();
      if (!record) return std::string(updates_unavailable_text);
      if (!record->pending_update) return std::string(no_pending_update_text);
      update = std::move(*record->pending_update);
      record->pending_update.reset();
      record->status = std::string(status::installing);
    }
    // Set with the assistance test, under the same lock: no assistance can start until the
    // attempt has ended, and the lock itself is free for the page's readers meanwhile.
    runtime->update_installing = true;
  }
  InstallingMark mark(app);

  core::record_diagnostic(app, "UPDATE_INSTALL", install_mode_word(mode));
  [[maybe_unused]] const bool stored = store_relaunch_record(app, Relaunch{update.version, hidden, now_ms(app)});

  auto* plugin = app.find<platform::SelfUpdate>();
  std::expected<void, platform::UpdateError> installed =
      std::unexpected(platform::UpdateError{platform::UpdateErrorKind::Install, "no self-update plugin"});
  if (plugin != nullptr) installed = plugin->install(offer_of(update), update.archive);
  const std::string version = std::move(update.version);
  update = PendingUpdate{};  // the archive bytes go in both outcomes

  if (!installed) {
    core::record_diagnostic(app, "UPDATE_INSTALL_FAILED", failure_word(installed.error().kind));
    remove_relaunch_record(app);
    if (auto record = update_state(app).record.lock()) {
      const std::string_view text =
          is_foreign_folder(installed.error().kind) ? install_refused_foreign_text : install_failed_text;
      record->status = std::string(status::error);
      record->error = std::string(text);
      record->failed_install = FailedInstall{version, std::string(text)};
    }
    return std::string(install_not_confirmed_text);
  }
  // Does not come back when the new program starts. When it cannot start, the new
  // installation is in place all the same: it runs from the next start, and nothing is to
  // be fetched again until then. That start, whenever it comes, says so; it is the user's
  // own start, so it keeps its own visibility.
  [[maybe_unused]] auto restarted = plugin->restart();
  [[maybe_unused]] const bool kept =
      store_relaunch_record(app, Relaunch{version, false, now_ms(app), /*restart_failed=*/true});
  if (auto record = update_state(app).record.lock()) {
    record->installed_version = version;
    record->status = std::string(status::up_to_date);
    record->error = std::string(installed_next_start_text);
  }
  return std::string(installed_next_start_text);
}

asio::awaitable<core::CommandAnswer> run_user_installation(const core::App& app) {
  // The window's question may wait for the main thread and the plugin unpacks the archive:
  // neither may hold the main thread or a worker.
  std::string outcome =
      co_await core::runtime_for(app).long_job([&app] { return install_update(app, InstallMode::UserAccepted); });
  co_return std::unexpected(std::move(outcome));
}

}  // namespace velmo::updates
