// The installation on the fake plugin: the refusals in their order, the page's command
// that runs the installation off the main thread and answers its outcome, what the restart
// finds in place (status, journal, relaunch record, locks held), and a failed installation.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/crash_log.h"
#include "core/diagnostics.h"
#include "engine/remote_runtime_state.h"
#include "engine/runtime_snapshot.h"
#include "platform/fake/fake_web_view.h"
#include "updates/relaunch_record.h"
#include "updates/update_install.h"
#include "updates/updates_commands.h"
#include "updates/updates_fixture.h"

namespace velmo::updates_test {
namespace {

using platform::UpdateError;
using platform::UpdateErrorKind;

class UpdateInstallTest : public UpdatesFixture {
 protected:
  std::filesystem::path relaunch_file() { return data_folder() / "dudadu-update-relaunch.json"; }
  std::optional<updates::Relaunch> relaunch_on_disk() {
    std::ifstream in(relaunch_file());
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return updates::read_relaunch(text);
  }
  // The page's command, awaited to its answer: the installation has ended by then.
  core::CommandAnswer install_from_page() {
    const Json no_arguments = Json::object();
    const core::CommandContext context{app, "dudadu_update_install", no_arguments, "main"};
    return await(updates::dudadu_update_install(context));
  }
  // The fake's restart comes back as a failed one: the installation is in place all the
  // same, and the command says so.
  static core::CommandAnswer installed_next_start() {
    return std::unexpected(
        std::string("La mise à jour est installée ; elle prendra effet au prochain démarrage de Mon Velmo."));
  }
};

TEST_F(UpdateInstallTest, RefusalsComeInTheirOrderAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;
    bool flag_stays = false;
  };
  const std::vector<Case> cases = {
      {"a check runs, during an assistance",
       [&] {
         updates::update_state(app).checking.store(true);
         hold_session("ACTIVE");
       },
       "Une vérification est déjà en cours.", true},
      {"an assistance waits for consent", [&] { hold_session("WAITING_CONSENT"); },
       "Terminez votre assistance avant d’installer cette mise à jour."},
      {"an assistance is authorised", [&] { hold_session("AUTHORIZED"); },
       "Terminez votre assistance avant d’installer cette mise à jour."},
      {"nothing ready", [&] { reset_update_state(); }, "Aucune mise à jour signée prête."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_ready_update("0.5.4");
    c.arrange();
    const auto answer = install_from_page();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.refusal);
    EXPECT_EQ(updates::update_state(app).checking.load(), c.flag_stays);
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(std::filesystem::exists(relaunch_file()));
    EXPECT_TRUE(plugin->installed_archives().empty());
    updates::update_state(app).checking.store(false);
    engine::remote_runtime_state(app).lock()->session.reset();
  }
}

TEST_F(UpdateInstallTest, AnUnavailableRuntimeStateRefusesBeforeTheUpdateState) {
  put_ready_update("0.5.4");
  engine::remote_runtime_state(app).poison_for_test();
  updates::update_state(app).record.poison_for_test();
  EXPECT_EQ(install_from_page().error(), "Assistance indisponible ; mise à jour suspendue.");
  EXPECT_EQ(updates::install_update(app, updates::InstallMode::Automatic),
            "Assistance indisponible ; mise à jour suspendue.");
  EXPECT_FALSE(updates::update_state(app).checking.load());
}

TEST_F(UpdateInstallTest, AnUnavailableUpdateStateRefusesWithItsText) {
  updates::update_state(app).record.poison_for_test();
  EXPECT_EQ(install_from_page().error(), "Mises à jour indisponibles.");
  EXPECT_EQ(updates::install_update(app, updates::InstallMode::Automatic), "Mises à jour indisponibles.");
  EXPECT_TRUE(plugin->installed_archives().empty());
}

TEST_F(UpdateInstallTest, AnEndedSessionDoesNotHoldTheInstallationBack) {
  put_ready_update("0.5.4");
  hold_session("ENDED");
  EXPECT_EQ(install_from_page(), installed_next_start());
  EXPECT_EQ(plugin->installed_archives(), std::vector<std::string>{"archive-bytes"});
}

TEST_F(UpdateInstallTest, ThePageStartsTheInstallationAndTheRestartFindsEverythingInPlace) {
  auto host = std::make_shared<platform::FakeWebViewHost>(main_thread, platform::WebViewInputs{});
  app.provide<platform::WebViewHost>(host);
  ASSERT_TRUE(host->create_window({.label = "main", .visible = true}));
  put_ready_update("0.5.4");

  struct AtRestart {
    std::string status;
    std::optional<updates::Relaunch> relaunch;
    bool runtime_lock_free = false;
    bool marked_installing = false;
    bool flag_held = false;
    std::vector<JournalEntry> journal;
    std::string thread;
  };
  AtRestart seen;
  plugin->on_restart([&] {
    seen.status = record().status;
    seen.relaunch = relaunch_on_disk();
    seen.runtime_lock_free =
        static_cast<bool>(engine::remote_runtime_state(app).try_lock_for(std::chrono::milliseconds(0)));
    seen.marked_installing = engine::update_installing(app);
    seen.flag_held = updates::update_state(app).checking.load();
    seen.journal = journal();
    seen.thread = core::current_thread_label();
  });

  EXPECT_EQ(install_from_page(), installed_next_start());
  EXPECT_EQ(plugin->installed_archives(), std::vector<std::string>{"archive-bytes"});
  EXPECT_EQ(plugin->restarts(), 1);
  EXPECT_EQ(seen.status, "INSTALLING");
  EXPECT_EQ(seen.relaunch, (updates::Relaunch{"0.5.4", false, clock->now_ms()}));
  // No assistance can start during the installation, and the lock stays free for readers.
  EXPECT_TRUE(seen.marked_installing);
  EXPECT_TRUE(seen.runtime_lock_free);
  EXPECT_TRUE(seen.flag_held);
  EXPECT_EQ(seen.journal, (std::vector<JournalEntry>{{"UPDATE_INSTALL", "USER_ACCEPTED"}}));
  EXPECT_FALSE(record().pending_update);
  // Unpacking takes seconds: it runs on the long-job lane, never the main thread or a worker.
  EXPECT_EQ(seen.thread, "velmo-long");
  EXPECT_FALSE(updates::update_state(app).checking.load());
  EXPECT_FALSE(engine::update_installing(app));
}

// While the plugin unpacks (here: held), the page's runtime poll and the other readers of
// the runtime record answer at once; the mark keeps an assistance out until the end.
TEST_F(UpdateInstallTest, TheRuntimeReadersAnswerWhileAnInstallationIsUnderWay) {
  put_ready_update("0.5.4");
  platform::FakeSelfUpdate::Script script;
  script.install = std::unexpected(UpdateError{UpdateErrorKind::Install, "disk full"});
  plugin->set_script(script);
  plugin->hold_install();
  std::string answer;
  std::thread installing([&] { answer = updates::install_update(app, updates::InstallMode::Automatic); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (plugin->installs_waiting() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(plugin->installs_waiting(), 1);

  auto poll = std::async(std::launch::async, [&] { return engine::remote_runtime_snapshot(app).has_value(); });
  const bool answered = poll.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool marked = engine::update_installing(app);
  plugin->release_install();  // also lets a poll stuck behind the installation end
  installing.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(poll.get());
  EXPECT_TRUE(marked);
  EXPECT_EQ(answer, "Installation non confirmée.");
  EXPECT_FALSE(engine::update_installing(app));  // a failed installation lets assistances in again
}

TEST_F(UpdateInstallTest, AHiddenOrMissingWindowIsRecordedAsHidden) {
  auto host = std::make_shared<platform::FakeWebViewHost>(main_thread, platform::WebViewInputs{});
  ASSERT_TRUE(host->create_window({.label = "main", .visible = false}));
  EXPECT_TRUE(updates::counts_as_hidden(updates::main_window_presence(app)));  // no host placed yet
  app.provide<platform::WebViewHost>(host);
  EXPECT_TRUE(updates::counts_as_hidden(updates::main_window_presence(app)));
  ASSERT_TRUE(host->show("main"));
  EXPECT_FALSE(updates::counts_as_hidden(updates::main_window_presence(app)));
  EXPECT_FALSE(updates::counts_as_hidden({.exists = true}));  // the question failed
}

// A failed installation leaves "ERROR" with a text that says why, journals its reason and
// leaves no relaunch record; an installation folder that is not the release's own is
// refused with the user's files untouched (the plugin's own test shows that part).
TEST_F(UpdateInstallTest, AFailedInstallationLeavesAnErrorItsReasonAndNoRelaunchRecord) {
  const std::string generic = "L’installation n’a pas abouti. Relancez la vérification.";
  const std::string foreign =
      "L’installation n’a pas abouti : le dossier de Mon Velmo contient des éléments qu’il n’a pas installés. "
      "Rien n’a été supprimé.";
  struct Case {
    UpdateErrorKind kind;
    std::string word;
    std::string text;
  };
  const std::vector<Case> cases = {
      {UpdateErrorKind::Install, "FAILED", generic},
      {UpdateErrorKind::NoManifest, "NO_MANIFEST", foreign},
      {UpdateErrorKind::DamagedManifest, "DAMAGED_MANIFEST", foreign},
      {UpdateErrorKind::ForeignEntries, "FOREIGN_ENTRIES", foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    reset_update_state();
    put_ready_update("0.5.4");
    platform::FakeSelfUpdate::Script script;
    script.install = std::unexpected(UpdateError{c.kind, "detail"});
    plugin->set_script(script);

    const auto answer = updates::install_update(app, updates::InstallMode::Automatic);
    EXPECT_EQ(answer, "Installation non confirmée.");
    const auto held = record();
    EXPECT_EQ(held.status, "ERROR");
    EXPECT_EQ(held.error, c.text);
    EXPECT_EQ(held.version, "0.5.4");
    EXPECT_FALSE(held.pending_update);
    EXPECT_FALSE(std::filesystem::exists(relaunch_file()));
    EXPECT_EQ(journal(),
              (std::vector<JournalEntry>{{"UPDATE_INSTALL", "AUTOMATIC"}, {"UPDATE_INSTALL_FAILED", c.word}}));
    EXPECT_EQ(plugin->restarts(), 0);
    EXPECT_FALSE(updates::update_state(app).checking.load());
    EXPECT_FALSE(engine::update_installing(app));

    // A new check is needed before another installation.
    EXPECT_EQ(install_from_page().error(), "Aucune mise à jour signée prête.");
  }
}

// The page hears how its installation ended, with the state the snapshot then shows.
TEST_F(UpdateInstallTest, ThePageCommandAnswersHowTheInstallationEnded) {
  struct Case {
    const char* name;
    platform::FakeSelfUpdate::Script script;
    std::string answer;
    std::string status;
    std::optional<std::string> error;
  };
  platform::FakeSelfUpdate::Script install_fails;
  install_fails.install = std::unexpected(UpdateError{UpdateErrorKind::Install, "disk full"});
  platform::FakeSelfUpdate::Script restart_fails;
  restart_fails.restart_failure = "exec failed";
  const std::string next_start = installed_next_start().error();
  const std::vector<Case> cases = {
      {"the installation fails", install_fails, "Installation non confirmée.", "ERROR",
       "L’installation n’a pas abouti. Relancez la vérification."},
      {"the new program cannot start", restart_fails, next_start, "UP_TO_DATE", next_start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_update_state();
    put_ready_update("0.5.4");
    plugin->set_script(c.script);
    const auto answer = install_from_page();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    EXPECT_EQ(record().status, c.status);
    EXPECT_EQ(record().error, c.error);
    EXPECT_FALSE(updates::update_state(app).checking.load());
  }
}

// An assistance that begins while the page's installation waits for the runtime lock
// refuses it, and the page reads that refusal; the update stays ready.
TEST_F(UpdateInstallTest, AnAssistanceThatBeginsFirstRefusesThePageInstallation) {
  put_ready_update("0.5.4");
  std::optional<core::CommandAnswer> answer;
  std::thread page;
  {
    auto runtime = engine::remote_runtime_state(app).lock();
    ASSERT_TRUE(runtime);
    page = std::thread([&] { answer = install_from_page(); });
    // The installation takes the check flag, then waits for the runtime lock.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!updates::update_state(app).checking.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runtime->session.emplace();
    runtime->session->status = "ACTIVE";
  }
  page.join();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Terminez votre assistance avant d’installer cette mise à jour.");
  EXPECT_TRUE(record().pending_update);
  EXPECT_EQ(record().status, "READY");
}

// The installation is in place but the new program could not be started: the user reads
// that it takes effect at the next start, and no check downloads that version again.
TEST_F(UpdateInstallTest, AnInstalledUpdateWhoseRestartFailedTakesEffectAtTheNextStart) {
  put_ready_update("0.5.4");
  platform::FakeSelfUpdate::Script script;
  script.restart_failure = "exec failed";
  plugin->set_script(script);

  const std::string next_start =
      "La mise à jour est installée ; elle prendra effet au prochain démarrage de Mon Velmo.";
  EXPECT_EQ(updates::install_update(app, updates::InstallMode::Automatic), next_start);
  EXPECT_EQ(plugin->restarts(), 1);
  EXPECT_EQ(record().status, "UP_TO_DATE");
  EXPECT_EQ(record().error, next_start);
  // For the next start, whenever it comes: the record has no age limit and does not make
  // that start, the user's own, a hidden one.
  EXPECT_EQ(relaunch_on_disk(), (updates::Relaunch{"0.5.4", false, clock->now_ms(), true}));

  for (const char* offered : {"0.5.4", "0.5.2"}) {
    script.feed = std::optional<platform::UpdateOffer>(good_offer(channel(), offered));
    script.archive = std::string("archive again");
    plugin->set_script(script);
    const auto again = check();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "UP_TO_DATE") << offered;
    EXPECT_EQ(again->error, next_start) << offered;
    EXPECT_FALSE(record().pending_update) << offered;
  }
  script.feed = std::optional<platform::UpdateOffer>(good_offer(channel(), "0.5.5"));
  plugin->set_script(script);
  EXPECT_EQ(check()->status, "READY");
}

TEST_F(UpdateInstallTest, APendingUpdateLeftByAnOfflineCheckCanStillBeInstalled) {
  put_ready_update("0.5.4");
  platform::FakeSelfUpdate::Script script;
  script.feed = std::unexpected(UpdateError{UpdateErrorKind::Network, "no route"});
  plugin->set_script(script);
  ASSERT_EQ(check()->status, "OFFLINE");
  EXPECT_EQ(install_from_page(), installed_next_start());
  EXPECT_EQ(plugin->installed_archives(), std::vector<std::string>{"archive-bytes"});
}

TEST_F(UpdateInstallTest, TheCommandRowsKeepTheirNamesAndKinds) {
  const auto rows = updates::commands();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "dudadu_update_snapshot");
  EXPECT_EQ(rows[0].kind(), core::CommandKind::Sync);
  EXPECT_EQ(rows[1].name, "dudadu_update_check");
  EXPECT_EQ(rows[1].kind(), core::CommandKind::Async);
  EXPECT_EQ(rows[2].name, "dudadu_update_install");
  EXPECT_EQ(rows[2].kind(), core::CommandKind::Async);

  // The check's body answers the snapshot as the page reads it.
  const Json no_arguments = Json::object();
  const core::CommandContext context{app, "dudadu_update_check", no_arguments, "main"};
  const auto answer = await(rows[1].body.async()(context));
  ASSERT_TRUE(answer);
  EXPECT_EQ(to_json_text(*answer), R"({"status":"UP_TO_DATE","version":null,"lastCheckAtMs":)" +
                                       std::to_string(clock->now_ms()) + R"(,"error":null})");
}

}  // namespace
}  // namespace velmo::updates_test
