// The set-up hook: its fixed order, its decisions on the icon and the hidden start, the
// restore of the agent's local stop and of the stored desktop session.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "common/files.h"
#include "engine/local_stop_marker.h"
#include "core/main_window.h"
#include "core/protected_block.h"
#include "auth/session_restore.h"
#include "core/runtime.h"
#include "core/setup_hook.h"
#include "core/watchdog.h"
#include "engine/capture_policy.h"
#include "health/health_state.h"
#include "core/shell_fixture.h"

namespace velmo::core {
namespace {

using auth::is_session_token;
using auth::restore_stored_session;
using auth::restore_stored_session_off_main;
using engine::parse_local_stop_marker;
using engine::read_local_stop_marker;
using engine::restore_local_stop;
using engine::write_local_stop_marker;

// Drives `setup` with steps that only note their names, so order and decisions can be checked
// without starting real tasks. Tests choose the outcome of a step through the fields below, then
// call `run_setup`.
class SetupHookTest : public shell_test::ShellFixture {
 protected:
  // Step names in the order they ran. A step that was never reached is simply absent, which is how
  // the tests see where set-up stopped.
  std::vector<std::string> calls;
  std::expected<void, std::string> health_load = {};
  bool computer_care_load = false;  // the module's own load step instead of health_load
  bool tray_builds = true;
  std::expected<void, std::string> local_stop = {};

  // The lambdas hold `this` and read the outcome fields when a step runs, not when the steps are
  // built. The steps must therefore not outlive the fixture.
  SetupSteps recording_steps() {
    SetupSteps steps;
    const auto note = [this](std::string name) { return [this, name](const App&) { calls.push_back(name); }; };
    // Takes a copy of the App's own load step up front, so that a test can have the real loading
    // done and still see the call recorded.
    steps.load_health_state = [this, own = app.get<const SetupSteps>().load_health_state](const App& a) {
      calls.push_back("load_health_state");
      return computer_care_load ? own(a) : health_load;
    };
    steps.record_previous_crash = note("record_previous_crash");
    steps.build_status_bar_icon = [this](const App&) -> std::expected<void, std::string> {
      calls.push_back("build_status_bar_icon");
      if (!tray_builds) return std::unexpected(std::string("no status bar"));
      return {};
    };
    steps.start_health_task = note("health_task");
    // Resumes at once, inside the call. The remaining steps then run before `setup` returns, which
    // lets `run_setup` read a finished result; a restore that resumed later would need the form of
    // `setup` with a callback.
    steps.restore_stored_session = [this](const App&, std::function<void()> resume) {
      calls.push_back("restore_stored_session");
      resume();
    };
    steps.start_speedtest_scheduler = note("speedtest_scheduler");
    steps.start_backup_scheduler = note("backup_scheduler");
    steps.start_update_task = note("update_task");
    steps.start_notification_poll_loop = note("notification_poll_loop");
    steps.start_guidance_overlay_task = note("guidance_overlay_task");
    steps.start_watchdog = [this](const App&) {
      calls.push_back("watchdog");
      return false;  // a thread that could not start changes nothing
    };
    steps.start_control_banner_task = note("control_banner_task");
    steps.start_auth_background_task = note("auth_background_task");
    steps.restore_local_stop = [this](const App&) {
      calls.push_back("restore_local_stop");
      return local_stop;
    };
    steps.start_agent_runtime_task = note("agent_runtime_task");
    return steps;
  }

  // Runs set-up through the host and hands its result out by reference, so the callback must have
  // finished by the time `run` returns.
  std::expected<void, std::string> run_setup() {
    std::expected<void, std::string> result;
    host->run([&] { result = setup(app, recording_steps()); });
    return result;
  }
};

// Showing the window is not a recorded step. It is checked through the window's state after the
// run, while the list pins the fifteen steps before it. The single journal entry comes from the
// icon.
TEST_F(SetupHookTest, StepsRunInTheirFixedOrderAndTheWindowIsShownLast) {
  ASSERT_TRUE(run_setup());
  EXPECT_EQ(calls, (std::vector<std::string>{"load_health_state", "record_previous_crash", "build_status_bar_icon",
                                             "health_task", "restore_stored_session", "speedtest_scheduler",
                                             "backup_scheduler", "update_task", "notification_poll_loop",
                                             "guidance_overlay_task", "watchdog", "control_banner_task",
                                             "auth_background_task", "restore_local_stop", "agent_runtime_task"}));
  EXPECT_EQ(journal_events(), std::vector<std::string>{"TRAY"});
  EXPECT_EQ(journal()[0].outcome, "READY");
  EXPECT_TRUE(tray_available(app));
  EXPECT_TRUE(main_window().visible);
  EXPECT_FALSE(main_window().focused) << "the start only shows the window";
}

TEST_F(SetupHookTest, BackgroundStartWithTheIconStaysHidden) {
  launched_with({"/app", "--background"});
  ASSERT_TRUE(run_setup());
  EXPECT_FALSE(main_window().visible);
}

// A hidden start relies on the icon as the way back to the window. When the icon cannot be built,
// the --background argument is overruled and the window is shown, and the start still succeeds.
TEST_F(SetupHookTest, BackgroundStartWithoutTheIconShowsTheWindow) {
  launched_with({"/app", "--background"});
  tray_builds = false;
  ASSERT_TRUE(run_setup());
  EXPECT_EQ(journal()[0].outcome, "FAILED");
  EXPECT_FALSE(tray_available(app));
  EXPECT_TRUE(main_window().visible);
}

TEST_F(SetupHookTest, FailedCareLoadTurnsHealthSharingOffAndGoesOn) {
  // A lone brace is truncated JSON, so the real load step, switched on below, fails while reading
  // the preferences.
  std::ofstream(data_folder() / "dudadu-preferences.json", std::ios::binary) << "{";
  computer_care_load = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_setup());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Préférences Dudadu : Préférences locales illisibles ; partage suspendu.\n");
  // The failed load must leave sharing off in memory, and the last step must still be reached:
  // this error is printed, not returned.
  EXPECT_FALSE(health::health_state(app).preferences.lock()->health_sharing_enabled);
  EXPECT_EQ(calls.back(), "agent_runtime_task");
}

// Unlike a failed load or a missing icon, this error is returned to the caller. With
// `restore_local_stop` as the last recorded call, the agent task was never started, so it cannot
// run without knowing about a stop.
TEST_F(SetupHookTest, LocalStopFailureEndsTheStartBeforeTheAgentLoop) {
  local_stop = std::unexpected(std::string("État local verrouillé."));
  const auto result = run_setup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "État local verrouillé.");
  EXPECT_EQ(calls.back(), "restore_local_stop");
  EXPECT_FALSE(main_window().visible);
}

TEST_F(SetupHookTest, RealStepsOnFakes) {
  // The program's own steps, with the fake icon.
  open_configured_windows();
  SetupSteps steps = app.get<const SetupSteps>();
  steps.start_watchdog = [](const App&) { return true; };  // no real thread on a test's App
  // The session restore goes off the main thread; the rest of set-up waits for it.
  std::optional<SetupOutcome> outcome;
  // This form of `setup` returns before set-up is over and reports through the callback. The
  // outcome stays empty until then, so an early return cannot be mistaken for success.
  setup(app, steps, [&](SetupOutcome ended) { outcome = std::move(ended); });
  // Pumping runs the work posted to the main thread, which the restore needs to resume set-up. The
  // five seconds only bound a failing run.
  ASSERT_TRUE(main_thread->pump_until([&] { return outcome.has_value(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(*outcome);
  // Only the first journal entry is pinned, since the program's own steps may write others after
  // it.
  EXPECT_EQ(journal_events().front(), "TRAY");
  ASSERT_TRUE(tray->built());
  EXPECT_TRUE(main_window().visible);
}

TEST_F(SetupHookTest, ASecondLaunchDuringStartUpIsKeptAndServedWhenSetUpEnds) {
  // Both passes start hidden. A second launch with --background asks for nothing, so the window
  // stays hidden; one without it leaves a request that overrides the hidden start.
  for (const bool in_background : {true, false}) {
    // A fresh progress object for each pass, shared with the launch arguments, so that neither the
    // request nor the end of set-up leaks from the first pass into the second.
    auto progress = std::make_shared<StartupProgress>();
    app.provide<LaunchArguments>(
        std::make_shared<LaunchArguments>(LaunchArguments{{"/app", "--background"}, progress}));
    // The event loop has not created the main window yet.
    ASSERT_EQ(host->window("main"), nullptr);
    std::vector<std::string> second = {"/app"};
    if (in_background) second.emplace_back("--background");
    // The second launch arrives on another thread. Joining makes sure its work has been posted,
    // and draining then runs it on the main thread before the flag is read.
    std::thread([&] { on_second_instance(app, second, "/"); }).join();
    main_thread->drain();
    EXPECT_EQ(progress->show_requested, !in_background);

    ASSERT_TRUE(run_setup());  // a hidden start, with the icon
    EXPECT_TRUE(progress->setup_ended);
    EXPECT_EQ(main_window().visible, !in_background) << "kept and served at the end of set-up";
    EXPECT_EQ(main_window().focused, !in_background);

    // From now on a second launch is served at once.
    ASSERT_TRUE(host->hide("main"));
    std::thread([&] { on_second_instance(app, {"/app"}, "/"); }).join();
    main_thread->drain();
    EXPECT_TRUE(main_window().visible);
    // The next pass begins by requiring that no main window exists.
    ASSERT_TRUE(host->destroy("main"));
  }
}

// A key store that answers only once released (ten seconds at most), and tells whether it
// was asked on the main thread.
class HangingKeyStore final : public platform::KeyStore {
 public:
  // A shared future lets one release free every lookup, whether already waiting or made later. The
  // main thread is held by reference and must outlive this store.
  HangingKeyStore(std::shared_ptr<platform::KeyStore> inner, std::shared_future<void> released,
                  platform::MainThread& main)
      : inner_(std::move(inner)), released_(std::move(released)), main_(main) {}

  platform::KeyStoreFind find(std::string_view service, std::string_view account) override {
    // Written before `asked`, so a test that sees `asked` set also sees on which thread the
    // question came.
    asked_on_main = main_.is_main_thread();
    asked = true;
    // The result of the wait is ignored: after the release or after ten seconds the real lookup is
    // made either way, so a test that never releases cannot block for good.
    released_.wait_for(std::chrono::seconds(10));
    return inner_->find(service, account);
  }
  // Adding and updating pass straight through; only lookups hang.
  platform::KeyStoreAdd add(std::string_view service, std::string_view account, std::string_view secret) override {
    return inner_->add(service, account, secret);
  }
  platform::KeyStoreUpdate update(std::string_view service, std::string_view account,
                                  std::string_view secret) override {
    return inner_->update(service, account, secret);
  }

  // Atomic because a lookup runs on a worker thread while the test reads these from its own.
  std::atomic<bool> asked{false};
  std::atomic<bool> asked_on_main{false};

 private:
  std::shared_ptr<platform::KeyStore> inner_;
  std::shared_future<void> released_;
  platform::MainThread& main_;
};

// Runs on the fixture's own runtime, the one the App holds, so every task the start-up
// begins ends with it when the fixture goes.
class SessionRestoreAtSetupTest : public shell_test::ShellFixture {
 protected:
  // Writes a record that passes every check of the restore: a token of 43 characters, the accepted
  // origin and an expiry in seconds. The fixture's clock counts milliseconds, so it is divided by
  // 1000 before an hour, 3600 seconds, is added.
  void store_valid_session() {
    const std::string json = R"({"token":")" + std::string(43, 'a') +
                             R"(","origin":"https://127.0.0.1:29300","expires":)" +
                             std::to_string(clock->now_ms() / 1000 + 3600) + "}";
    auto block = protect_block(app, json);
    // A fatal assertion leaves only this helper. The calling test goes on, without a stored
    // session.
    ASSERT_TRUE(block) << block.error();
    std::ofstream(data_folder() / "dudadu-session.dpapi", std::ios::binary) << *block;
  }
  bool signed_in() { return auth::auth_state(app).lock()->signed_in; }

  // The program's steps, without a real watchdog thread.
  SetupSteps program_steps() {
    SetupSteps steps = app.get<const SetupSteps>();
    steps.start_watchdog = [](const App&) { return true; };
    return steps;
  }
};

TEST_F(SessionRestoreAtSetupTest, TheRestoredSessionIsInBeforeTheAccountLoopStarts) {
  store_valid_session();
  std::optional<bool> signed_in_at_account_loop;
  SetupSteps steps = program_steps();
  // Samples the state at the moment the account step runs. Checking after set-up would not tell
  // whether the restore came first. If the step never ran, the optional stays empty and the
  // comparison below fails as well.
  steps.start_auth_background_task = [&](const App&) { signed_in_at_account_loop = signed_in(); };
  std::optional<SetupOutcome> outcome;
  host->run([&] { setup(app, steps, [&](SetupOutcome ended) { outcome = std::move(ended); }); });
  ASSERT_TRUE(main_thread->pump_until([&] { return outcome.has_value(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(*outcome);
  EXPECT_EQ(signed_in_at_account_loop, std::optional<bool>(true));
  EXPECT_TRUE(main_window().visible);
}

TEST_F(SessionRestoreAtSetupTest, AKeyStoreThatHangsHoldsNeitherTheMainLoopNorTheStart) {
  using namespace std::chrono_literals;
  // Stored before the hanging store is put in place, so that protecting the record cannot be held
  // up by it.
  store_valid_session();
  std::promise<void> release;
  auto hanging = std::make_shared<HangingKeyStore>(key_store, release.get_future().share(), *main_thread);
  app.provide<platform::KeyStore>(hanging);
  SetupSteps steps = program_steps();
  // Gives the restore 300 ms before set-up goes on without it, far less than the ten seconds the
  // key store can hang.
  steps.restore_stored_session = [](const App& a, std::function<void()> resume) {
    restore_stored_session_off_main(a, std::move(resume), 300ms);
  };

  ::testing::internal::CaptureStderr();
  std::optional<SetupOutcome> outcome;
  const auto started = std::chrono::steady_clock::now();
  host->run([&] { setup(app, steps, [&](SetupOutcome ended) { outcome = std::move(ended); }); });
  EXPECT_FALSE(outcome.has_value()) << "set-up waits for the restore, off the main loop";

  // Meanwhile the main loop answers: every beat the watchdog posts comes back before the next.
  MainLoopWatchdog watchdog(app, [this](std::function<void()> beat) { return main_thread->post(std::move(beat)); });
  // Shows that a post from a thread other than the watchdog's also gets through while the key
  // store hangs.
  std::atomic<bool> other_thread_served{false};
  std::thread([&] { main_thread->post([&] { other_thread_served = true; }); }).join();
  int beats = 0;
  // Each round posts one beat and pumps for up to 20 ms, so the beat has been answered when the
  // next `step` looks. With a wait of 300 ms that makes about fifteen rounds, hence more than one
  // beat is expected.
  while (!outcome && std::chrono::steady_clock::now() - started < 5s) {
    ASSERT_EQ(watchdog.step(), MainLoopWatchdog::Next::Continue);
    EXPECT_EQ(watchdog.unanswered_seconds(), 0);
    ++beats;
    main_thread->pump_until([&] { return outcome.has_value(); }, 20ms);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.has_value()) << "set-up never ended";
  EXPECT_TRUE(*outcome);
  // Five seconds is below the ten of the key store, so passing means that the time limit let
  // set-up go on, not the end of the hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the start waited for the key store";
  EXPECT_GT(beats, 1);
  EXPECT_TRUE(other_thread_served.load());
  EXPECT_TRUE(main_window().visible);
  EXPECT_EQ(said, "") << "a key store still waited for is not unavailable";
  EXPECT_TRUE(hanging->asked.load());
  EXPECT_FALSE(hanging->asked_on_main.load()) << "the key store was asked on the main thread";
  EXPECT_FALSE(signed_in());

  // The keyring is unlocked at last: the restore that waited for it signs the account in,
  // rather than leaving a user signed out for the whole run.
  release.set_value();
  // The late answer still has to travel through the main thread, so the loop is pumped until the
  // sign-in shows. Set-up ended long ago and is not run again.
  EXPECT_TRUE(main_thread->pump_until([&] { return signed_in(); }, 5s));
  // Ends the background work before looking at the file, which a late restore must not have
  // deleted.
  runtime->stop();
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "dudadu-session.dpapi"));
}

class LocalStopTest : public shell_test::ShellFixture {
 protected:
  // Returns a copy, so the lock is held only for this expression and not while a test compares or
  // calls the restore.
  std::optional<std::string> stopped() { return *engine::capture_policy_state(app).stopped_session_id.lock(); }
  void write_marker(const std::string& text) {
    std::ofstream(data_folder() / "agent-local-stop.json", std::ios::binary) << text;
  }
};

TEST_F(LocalStopTest, MarkerContents) {
  // The outer level tells whether the text could be read, the inner one whether it names a
  // session. So `null` succeeds with no session, while "" in quotes succeeds with an empty session
  // name. Only JSON white space may surround the value: a trailing newline passes, a form feed or
  // a second value does not.
  struct Case {
    std::string text;
    std::expected<std::optional<std::string>, std::string> result;
  };
  const std::string invalid = "Arrêt local invalide.";
  const Case cases[] = {
      {"\"sess-1\"", std::optional<std::string>("sess-1")},
      {"\"sess-1\"\n", std::optional<std::string>("sess-1")},
      {" \t\r\n\"s\\u00e9\"\n", std::optional<std::string>("sé")},
      {"\"\"", std::optional<std::string>("")},
      {"null", std::optional<std::string>()},
      {" null\n", std::optional<std::string>()},
      {"", std::unexpected(invalid)},
      {"42", std::unexpected(invalid)},
      {"sess-1", std::unexpected(invalid)},
      {"\"a\" \"b\"", std::unexpected(invalid)},
      {"\"a\"x", std::unexpected(invalid)},
      {"[\"a\"]", std::unexpected(invalid)},
      {"\"a\"\f", std::unexpected(invalid)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_local_stop_marker(c.text), c.result) << c.text;
}

// The restore reads the marker without consuming it, so a later start finds the same stop again.
TEST_F(LocalStopTest, RestoreSetsTheStoppedSessionAndKeepsTheFile) {
  write_marker("\"sess-7\"\n");
  ASSERT_TRUE(restore_local_stop(app));
  EXPECT_EQ(stopped(), "sess-7");
  EXPECT_TRUE(std::filesystem::exists(data_folder() / "agent-local-stop.json"));
}

// A missing file and a stored `null` mean the same: success, and no stopped session.
TEST_F(LocalStopTest, MissingFileAndNullRestoreNothing) {
  ASSERT_TRUE(restore_local_stop(app));
  EXPECT_EQ(stopped(), std::nullopt);
  write_marker("null");
  ASSERT_TRUE(restore_local_stop(app));
  EXPECT_EQ(stopped(), std::nullopt);
}

TEST_F(LocalStopTest, Failures) {
  // A damaged marker is a stop of an unknown session, not a failed start.
  write_marker("nul");
  EXPECT_TRUE(restore_local_stop(app));
  std::filesystem::create_directory(data_folder() / "agent-local-stop.json");
  EXPECT_TRUE(restore_local_stop(app));
  EXPECT_TRUE(*engine::capture_policy_state(app).stop_of_unknown_session.lock());
  EXPECT_EQ(stopped(), std::nullopt);

  write_marker("\"x\"");
  // From here on the state cannot be locked. This, unlike damaged contents, is reported as an
  // error, the one that ends set-up before the agent task.
  engine::capture_policy_state(app).stopped_session_id.poison_for_test();
  EXPECT_EQ(restore_local_stop(app).error(), "État local verrouillé.");

  // The state is still poisoned, yet the error names the folder, so the folder is looked up before
  // the state is locked. The text is only searched, as it may carry more than the cause.
  paths->fail_with("no home");
  const auto folder_failure = restore_local_stop(app);
  ASSERT_FALSE(folder_failure);
  EXPECT_NE(folder_failure.error().find("no home"), std::string::npos);
}

TEST_F(LocalStopTest, WrittenMarkerReadsBackAndLeavesNoSibling) {
  ASSERT_TRUE(write_local_stop_marker(data_folder(), "sess \"quoted\" é"));
  // Checks the bytes on disk as well as the round trip: quotes are escaped as JSON asks, while the
  // é stays as it is.
  EXPECT_EQ(read_file_capped(data_folder() / "agent-local-stop.json", 1024).value(), R"("sess \"quoted\" é")");
  EXPECT_EQ(read_local_stop_marker(data_folder()).value(), "sess \"quoted\" é");
  ASSERT_TRUE(write_local_stop_marker(data_folder(), "sess-2"));
  EXPECT_EQ(read_local_stop_marker(data_folder()).value(), "sess-2");
  // Counts the entries of the folder. After two writes only the marker may be left, so the second
  // replaced the first and no temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_folder()), {}), 1);
}

class SessionRestoreTest : public shell_test::ShellFixture {
 protected:
  // 40 letters and 3 other characters make the required 43, with both permitted punctuation marks
  // among them.
  const std::string token = std::string(40, 'a') + "-_9";
  std::filesystem::path file() { return data_folder() / "dudadu-session.dpapi"; }

  void store(const std::string& json) {
    auto block = protect_block(app, json);
    ASSERT_TRUE(block) << block.error();
    std::ofstream(file(), std::ios::binary) << *block;
  }
  // Builds the JSON by joining text without escaping, so the arguments must not contain quotes or
  // backslashes. The unknown field `extra` is there to show that additional fields do not make a
  // record incorrect.
  std::string record(const std::string& with_token, const std::string& origin, std::uint64_t expires) {
    return R"({"token":")" + with_token + R"(","origin":")" + origin + R"(","expires":)" + std::to_string(expires) +
           R"(,"activeSpace":"personal","extra":1})";
  }
  // Returns what the restore printed. The restore reports trouble only as a line on stderr, so an
  // empty string means that it stayed silent, not that it signed in.
  std::string restore() {
    ::testing::internal::CaptureStderr();
    restore_stored_session(app);
    return ::testing::internal::GetCapturedStderr();
  }
  std::uint64_t now() { return clock->now_ms() / 1000; }
  bool signed_in() { return auth::auth_state(app).lock()->signed_in; }
};

TEST_F(SessionRestoreTest, ValidSessionSignsInWithoutConnecting) {
  store(record(token, "https://127.0.0.1:29300", now() + 60));
  EXPECT_EQ(restore(), "");
  // The fields are read through this one guard, held to the end of the test; `signed_in()` would
  // try to take the lock a second time.
  auto state = auth::auth_state(app).lock();
  EXPECT_TRUE(state->signed_in);
  EXPECT_FALSE(state->connected);
  ASSERT_TRUE(state->session);
  EXPECT_EQ(state->session->token, token);
  EXPECT_EQ(state->session->active_space, "personal");
}

TEST_F(SessionRestoreTest, InvalidOrExpiredRecordsAreDeletedSilently) {
  // Each record breaks one rule: 42 characters, then 43 with a forbidden "=", an origin that is
  // not canonical because of its final slash, another host, and an expiry equal to the current
  // second, which already counts as expired.
  const std::string cases[] = {
      record(token.substr(1), "https://127.0.0.1:29300", now() + 60),
      record(token.substr(1) + "=", "https://127.0.0.1:29300", now() + 60),
      record(token, "https://127.0.0.1:29300/", now() + 60),
      record(token, "https://127.0.0.2:29300", now() + 60),
      record(token, "https://127.0.0.1:29300", now()),
  };
  for (const std::string& json : cases) {
    // Stored anew for each case, because the previous round ended with the file deleted.
    store(json);
    EXPECT_EQ(restore(), "") << json;
    EXPECT_FALSE(std::filesystem::exists(file())) << json;
    EXPECT_FALSE(signed_in());
  }
}

TEST_F(SessionRestoreTest, UnreadableRecordsStayOnDiskWithOneLine) {
  EXPECT_EQ(restore(), "") << "no file, no message";

  // One byte above the limit of 16,384.
  std::ofstream(file(), std::ios::binary) << std::string(16'385, 'x');
  EXPECT_EQ(restore(), "Velmo ID: Connexion illisible.\n");
  EXPECT_TRUE(std::filesystem::exists(file()));

  std::ofstream(file(), std::ios::binary | std::ios::trunc) << "not a block";
  // The wording comes from the protection layer, so only the prefix is fixed. It must differ from
  // the message for an oversized file, which shows that the contents were read.
  const std::string protection = restore();
  EXPECT_TRUE(protection.starts_with("Velmo ID: ")) << protection;
  EXPECT_NE(protection, "Velmo ID: Connexion illisible.\n");
  EXPECT_TRUE(std::filesystem::exists(file()));

  // These open correctly but are not proper records: no expiry, the token given twice, a negative
  // expiry. Such files are kept and reported, whereas a well-formed record that is merely invalid
  // or expired is deleted in silence.
  for (const std::string& json : {std::string(R"({"token":"a","origin":"b"})"),
                                  std::string(R"({"token":"a","origin":"b","expires":1,"token":"c"})"),
                                  std::string(R"({"token":"a","origin":"b","expires":-1})")}) {
    store(json);
    EXPECT_EQ(restore(), "Velmo ID: Connexion incorrecte.\n") << json;
    EXPECT_TRUE(std::filesystem::exists(file()));
  }

  // The record is valid, so the poisoned state is the only possible cause of the failure, and a
  // good session must not be lost to it.
  store(record(token, "https://127.0.0.1:29300", now() + 60));
  auth::auth_state(app).poison_for_test();
  EXPECT_EQ(restore(), "Velmo ID: Connexion indisponible.\n");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(SessionRestoreTest, FileOfTheLargestSizeIsRead) {
  // 16,384 bytes are read and handed to the protection (which refuses this content);
  // one byte more is refused unread.
  std::ofstream(file(), std::ios::binary) << std::string(16'384, 'x');
  const std::string message = restore();
  EXPECT_TRUE(message.starts_with("Velmo ID: ")) << message;
  EXPECT_NE(message, "Velmo ID: Connexion illisible.\n");
}

TEST(SessionToken, Shape) {
  EXPECT_TRUE(is_session_token(std::string(43, 'A')));
  // 26 small letters, 10 capitals, 4 digits and the last 3 characters make 43.
  EXPECT_TRUE(is_session_token("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9"));
  EXPECT_FALSE(is_session_token(std::string(42, 'A')));
  EXPECT_FALSE(is_session_token(std::string(44, 'A')));
  EXPECT_FALSE(is_session_token(std::string(42, 'A') + "="));
  // In UTF-8 the é takes two bytes, so this has 44 bytes and fails on length as well as on its
  // characters.
  EXPECT_FALSE(is_session_token(std::string(42, 'A') + "é"));
}

}  // namespace
}  // namespace velmo::core
