/*
 * Checks where crash entries are written, what they look like and how the next start finds them.
 * Some cases call report_panic or report_current_exception in this process and read back the
 * result. Those in which a process has to die start the velmo-crash-child helper, then examine the
 * signal that ended it, its standard error and its log. The fixtures pair a temporary folder with
 * a value for APPDATA, which together decide the log's path, so both must be in place before an
 * entry is written. PreviousCrash adds an App with a diagnostics journal, through which
 * record_previous_crash shows that it has seen a log and moved it aside.
 */
#include "core/crash_log.h"

#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/clock.h"
#include "core/diagnostics.h"
#include "support/storage_fixture.h"
#include "platform/fake/fixed_paths.h"

extern char** environ;

namespace velmo::core {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// An absolute APPDATA decides the path alone, even when the resolver fails. A relative one is
// ignored as if it were unset, and the data root is used. With no APPDATA and a failing resolver
// there is no path at all.
TEST(CrashLogPath, AppDataOrElseTheDataRoot) {
  struct Case {
    std::optional<std::string> appdata;
    bool resolver_fails;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/roaming", false, "/roaming/fr.velmo.dudadu/dudadu-crash.log"},
      {"/roaming", true, "/roaming/fr.velmo.dudadu/dudadu-crash.log"},
      {std::nullopt, false, "/root-of-data/fr.velmo.dudadu/dudadu-crash.log"},
      {"relative", false, "/root-of-data/fr.velmo.dudadu/dudadu-crash.log"},
      {std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv appdata("APPDATA", c.appdata);
    platform::FixedPaths paths("/root-of-data");
    if (c.resolver_fails) paths.fail_with("unknown path");
    const auto path = crash_log_path(paths);
    EXPECT_EQ(path.has_value(), c.path.has_value());
    // Both are tested before they are dereferenced, since the last case expects no path; a
    // mismatch has already been reported above.
    if (path && c.path) {
      EXPECT_EQ(*path, *c.path);
    }
  }
}

TEST(ThreadLabel, NamesMainLabelledAndUnnamedThreads) {
  EXPECT_EQ(current_thread_label(), "main");
  std::string unnamed, labelled, system_named;
  // Each thread is joined in the same statement, so its write to the captured string is complete
  // before the expectations read it.
  std::thread([&] { unnamed = current_thread_label(); }).join();
  std::thread([&] {
    set_current_thread_label("velmo-worker-1");
    labelled = current_thread_label();
  }).join();
  std::thread([&] {
    // A name given through the system, not through set_current_thread_label, also serves as the
    // label. Linux allows 15 characters for it, and "velmo-blocking" has 14.
    pthread_setname_np(pthread_self(), "velmo-blocking");
    system_named = current_thread_label();
  }).join();
  EXPECT_EQ(unnamed, "?");
  EXPECT_EQ(labelled, "velmo-worker-1");
  EXPECT_EQ(system_named, "velmo-blocking");
}

// Entries written in this process through report_panic.
class CrashLog : public ::testing::Test {
 protected:
  // Runs after the members below are built, so APPDATA already points into the temporary folder.
  // The resolver is given another folder, "data", so a log written there instead would be missed
  // by the cases.
  void SetUp() override {
    // A label an earlier case of this binary gave the main thread would stand for "main".
    set_current_thread_label("");
    install_crash_log_hook(std::make_shared<platform::FixedPaths>(temp.path() / "data"));
  }

  TempFolder temp;
  // Neither "Roaming" nor "missing" exists, so writing an entry has to create several levels.
  // Members are initialised in the order they are declared: temp must come before this path, and
  // this path before the variable and the log path built from it.
  std::filesystem::path appdata = temp.path() / "Roaming" / "missing";
  ScopedEnv appdata_env{"APPDATA", appdata.string()};
  std::filesystem::path log = appdata / "fr.velmo.dudadu" / "dudadu-crash.log";
};

// Builds the entry a report should leave. With time 5, label "main", a.cpp at 1:2 and message "x"
// it gives "5 v0.5.3 [main] panicked at a.cpp:1:2:", then "x" on its own line. An empty message
// also drops the final colon, leaving a single line.
std::string expected_entry(std::uint64_t ms, std::string_view label, std::source_location at,
                           std::string_view message) {
  std::string entry = std::to_string(ms) + " v0.5.3 [" + std::string(label) + "] panicked at " + at.file_name() + ":" +
                      std::to_string(at.line()) + ":" + std::to_string(at.column());
  if (!message.empty()) entry += ":\n" + std::string(message);
  return entry + "\n";
}

// The entry's time is the wall clock's; the test pins it to the second it read.
std::uint64_t entry_ms(const std::string& entry) { return std::stoull(entry.substr(0, entry.find(' '))); }

TEST_F(CrashLog, WritesTheEntryInTheDocumentedFormAndCreatesTheFolders) {
  const std::uint64_t before = SystemClock::instance().now_ms();
  // One location is captured and passed to both reports, so the expected line and column do not
  // depend on where the calls stand.
  const std::source_location at = std::source_location::current();
  std::thread([&] {
    set_current_thread_label("velmo-worker-2");
    report_panic(at, "état perdu\nseconde ligne");
  }).join();
  report_panic(at, "");
  const std::string text = testing::read_bytes(log);
  // 14 is the length of "seconde ligne" with its line break, so the split falls just behind the
  // first entry and the rest must be the second one, appended after it.
  const std::size_t split = text.find("seconde ligne\n") + 14;
  const std::string first = text.substr(0, split);
  const std::string second = text.substr(split);
  const std::uint64_t ms = entry_ms(first);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, SystemClock::instance().now_ms());
  EXPECT_EQ(first, expected_entry(ms, "velmo-worker-2", at, "état perdu\nseconde ligne"));
  EXPECT_EQ(second, expected_entry(entry_ms(second), "main", at, "")) << "no colon without a message";
  // The created folder is open to its owner only.
  EXPECT_EQ(testing::mode_of(log.parent_path()), 0700u);
}

TEST_F(CrashLog, EmptiesALogAboveTheLimitFirst) {
  struct Case {
    std::size_t size;
    bool emptied;
  };
  // The case puts an old log in place itself, so the folder cannot be left for the report to
  // create.
  std::filesystem::create_directories(log.parent_path());
  // The limit is inclusive: a log of exactly 65,536 bytes is kept and the entry is added after it,
  // while one byte more empties the log before the entry is written.
  for (const Case c : {Case{65'536, false}, Case{65'537, true}}) {
    const std::string old(c.size, '#');
    testing::write_bytes(log, old);
    report_panic(std::source_location::current(), "x");
    const std::string text = testing::read_bytes(log);
    if (c.emptied) {
      // No part of a new entry contains '#', so a single one found would be left over from the old
      // log.
      EXPECT_EQ(text.find('#'), std::string::npos);
      EXPECT_TRUE(text.ends_with(":\nx\n"));
    } else {
      EXPECT_TRUE(text.starts_with(old));
      EXPECT_TRUE(text.substr(c.size).find(" v0.5.3 [main] panicked at ") != std::string::npos);
    }
  }
}

class PreviousCrash : public ::testing::Test {
 protected:
  // The body runs once all members exist, so temp and diagnostics can be used here although app is
  // declared after them. The resolver's root is the same "data" folder from which the log and seen
  // paths are built.
  PreviousCrash() {
    app.provide<Clock>(std::make_shared<FakeClock>());
    app.provide<Diagnostics>(diagnostics);
    app.provide<platform::Paths>(std::make_shared<platform::FixedPaths>(temp.path() / "data"));
  }

  // Counts through the journal's public answer, and only records that have both the event and the
  // outcome of a previous crash. value() throws if the journal cannot be read, which fails the
  // test.
  std::size_t crash_records() const {
    std::size_t count = 0;
    const Json records = diagnostics_answer(app).value();
    for (const Json& record : records) {
      if (record["event"] == "CRASH" && record["outcome"] == "PREVIOUS") ++count;
    }
    return count;
  }

  TempFolder temp;
  // With APPDATA unset, the path falls back to the resolver's data root, which is where folder
  // points.
  ScopedEnv appdata_env{"APPDATA", std::nullopt};
  std::filesystem::path folder = temp.path() / "data" / "fr.velmo.dudadu";
  std::filesystem::path log = folder / "dudadu-crash.log";
  std::filesystem::path seen = folder / "dudadu-crash.vu.log";
  std::shared_ptr<Diagnostics> diagnostics = std::make_shared<Diagnostics>();
  App app;
};

TEST_F(PreviousCrash, NonEmptyLogIsRecordedAndMovedAside) {
  std::filesystem::create_directories(folder);
  testing::write_bytes(log, "1 v0.5.3 [main] panicked at a.cpp:1:1\n");
  // The file set aside already holds an older crash; the final check shows that it is replaced and
  // not added to.
  testing::write_bytes(seen, "an older crash\n");
  record_previous_crash(app);
  EXPECT_EQ(crash_records(), 1u);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(testing::read_bytes(seen), "1 v0.5.3 [main] panicked at a.cpp:1:1\n");
}

TEST_F(PreviousCrash, MissingOrEmptyLogIsLeftAlone) {
  // The first call finds not even a folder, the second an empty log. One count afterwards covers
  // both, and the empty log must neither be moved nor removed.
  record_previous_crash(app);
  std::filesystem::create_directories(folder);
  testing::write_bytes(log, "");
  record_previous_crash(app);
  EXPECT_EQ(crash_records(), 0u);
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(seen));
}

struct ChildRun {
  // The raw value from waitpid, to be read with WIFSIGNALED and WTERMSIG. It stays 0 if the child
  // could not be started, which reads as a normal exit and so stops the callers at their first
  // assertion.
  int status = 0;
  std::string stderr_text;
};

// Runs the panicking helper next to this test program with the given environment.
ChildRun run_crash_child(const std::string& mode, const std::vector<std::string>& env, const TempFolder& temp) {
  // Resolved from this program's own executable and not from the working directory, so the helper
  // has to be built into the same folder.
  const std::filesystem::path helper =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velmo-crash-child";
  const std::filesystem::path err = temp.path() / ("stderr-" + mode);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 of the child goes to a file named after the mode, so the output of one mode does
  // not overwrite another's.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {helper.string(), mode};
  std::vector<char*> argv, envp;
  // The arrays hold pointers into the strings of args and env_copy, so neither vector may grow or
  // go away before the spawn. Both arrays must end with a null pointer. The environment is copied
  // because posix_spawn takes pointers to non-const characters.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (std::string& entry : env_copy) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ChildRun run;
  if (posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << helper;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Waiting comes before reading: only once the child has ended is its standard error complete.
  waitpid(pid, &run.status, 0);
  run.stderr_text = testing::read_bytes(err);
  return run;
}

TEST_F(PreviousCrash, PanickingProcessesLeaveOneEntryThatTheNextStartSees) {
  struct Case {
    std::string mode;
    bool with_appdata;
    std::string entry_pattern;
  };
  const std::string head = R"(^\d+ v0\.5\.3 \[)";
  // These panics come from uncaught exceptions or a bare terminate, which carry no source
  // location, so the entry names a place in crash_log.cpp and not the line in the child.
  const std::string location = R"(\] panicked at [^\n]*crash_log\.cpp:\d+:\d+)";
  const Case cases[] = {
      {"thread", true, head + "velmo-liveness" + location + ":\nboucle principale bloquée\ndepuis 45 s\n$"},
      {"terminate", false, head + "main" + location + "\n$"},
      {"not-text", true, head + "main" + location + "\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Both possible roots are cleared, so an entry left by the previous case cannot be taken for
    // this one's.
    std::filesystem::remove_all(temp.path() / "data");
    std::filesystem::remove_all(temp.path() / "Roaming");
    // With APPDATA the log goes under it (a folder that does not exist yet); without it,
    // under the data root of the platform resolver, here $XDG_DATA_HOME.
    const std::filesystem::path appdata = temp.path() / "Roaming";
    std::vector<std::string> env = {"HOME=" + (temp.path() / "home").string(),
                                    "XDG_DATA_HOME=" + (temp.path() / "data").string()};
    if (c.with_appdata) env.push_back("APPDATA=" + appdata.string());

    const ChildRun run = run_crash_child(c.mode, env, temp);
    // The signal number means something only if a signal ended the child, so this has to stop the
    // test before WTERMSIG is read.
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
    EXPECT_NE(run.stderr_text.find("terminate called"), std::string::npos) << "the previous handler still runs";

    const std::filesystem::path written =
        (c.with_appdata ? appdata : temp.path() / "data") / "fr.velmo.dudadu" / "dudadu-crash.log";
    const std::string entry = testing::read_bytes(written);
    EXPECT_TRUE(std::regex_search(entry, std::regex(c.entry_pattern))) << entry;

    // The parent takes on the child's APPDATA so that record_previous_crash looks in the same
    // place. Without it, the fixture's resolver and the child's XDG_DATA_HOME both lead to the
    // "data" folder.
    ScopedEnv parent_appdata("APPDATA", c.with_appdata ? std::optional(appdata.string()) : std::nullopt);
    // The journal is shared by all the cases of this test, so each one checks for one record more
    // than before and not for a fixed total.
    const std::size_t before = crash_records();
    record_previous_crash(app);
    EXPECT_EQ(crash_records(), before + 1);
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_EQ(testing::read_bytes(written.parent_path() / "dudadu-crash.vu.log"), entry);
  }
}

// The broken rules and the fatal signals: each leaves exactly one entry (the abort or the
// re-raised signal that ends the process adds none), and the process still ends by the
// signal it would have ended by without the crash log.
TEST_F(PreviousCrash, FatalErrorsAndSignalsLeaveOneEntryEach) {
  struct Case {
    std::string mode;
    int signal;
    std::string entry_pattern;
  };
  const std::string head = R"(^\d+ v0\.5\.3 \[)";
  const std::string handler = R"(\] panicked at [^\n]*crash_log\.cpp:\d+:\d+:\n)";
  // A fatal signal is reported from within crash_log.cpp, whereas a broken rule names the place it
  // was detected or called from: crash_child.cc for the missing value, runtime.cpp for the stop.
  // The label follows the thread that failed, not the main one.
  const Case cases[] = {
      {"segv", SIGSEGV, head + "main" + handler + "fatal signal SIGSEGV at ADDRESS\n$"},
      {"segv-thread", SIGSEGV, head + "velmo-runtime" + handler + "fatal signal SIGSEGV at ADDRESS\n$"},
      {"abort-signal", SIGABRT, head + "main" + handler + "fatal signal SIGABRT\n$"},
      {"missing-value", SIGABRT,
       head + R"(main\] panicked at [^\n]*crash_child\.cc:\d+:\d+:\n)" +
           "no managed value of type velmo::core::Runtime was placed\n$"},
      {"runtime-misuse", SIGABRT,
       head + R"(velmo-runtime\] panicked at [^\n]*runtime\.cpp:\d+:\d+:\n)" +
           "Runtime::stop called on one of the runtime's own threads, which it would join\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(temp.path() / "Roaming");
    const std::filesystem::path appdata = temp.path() / "Roaming";
    // A sanitizer's own fault handler would end the child with an exit status instead.
    const ChildRun run = run_crash_child(c.mode,
                                         {"HOME=" + (temp.path() / "home").string(), "APPDATA=" + appdata.string(),
                                          "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"},
                                         temp);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.stderr_text;
    EXPECT_EQ(WTERMSIG(run.status), c.signal);
    const std::string entry = testing::read_bytes(appdata / "fr.velmo.dudadu" / "dudadu-crash.log");
    // A fault's entry names the address the child says it wrote to.
    std::string pattern = c.entry_pattern;
    // The address differs on each run, so the placeholder is replaced by what the child printed:
    // "fault-address=0x7f00" turns ADDRESS into 0x7f00. 14 is the length of "fault-address=" and 7
    // that of "ADDRESS". Patterns without the placeholder are used as they are.
    if (const std::size_t at = pattern.find("ADDRESS"); at != std::string::npos) {
      const std::size_t said = run.stderr_text.find("fault-address=");
      ASSERT_NE(said, std::string::npos) << run.stderr_text;
      const std::size_t start = said + 14;
      pattern.replace(at, 7, run.stderr_text.substr(start, run.stderr_text.find('\n', start) - start));
    }
    EXPECT_TRUE(std::regex_search(entry, std::regex(pattern))) << entry;
  }
}

// Labelling the main thread "main" leaves the process its own name, which `ps` shows and
// later threads inherit; such a thread has no name of its own and is logged "[?]".
TEST_F(PreviousCrash, TheProcessKeepsItsNameAndUnnamedThreadsAreLoggedAsQuestionMarks) {
  const std::filesystem::path appdata = temp.path() / "Roaming";
  const ChildRun run = run_crash_child("unnamed-thread", {"APPDATA=" + appdata.string()}, temp);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.stderr_text;
  // Linux keeps at most 15 characters of a process name, so the 17 of "velmo-crash-child" are cut
  // to "velmo-crash-chi".
  const std::string program = std::string("velmo-crash-child").substr(0, 15);
  EXPECT_NE(run.stderr_text.find("comm=" + program + "\n"), std::string::npos) << run.stderr_text;
  // The unnamed thread shows the name inherited from the process, yet its entry below must carry
  // "?" and not that name.
  EXPECT_NE(run.stderr_text.find("thread-comm=" + program + "\n"), std::string::npos) << run.stderr_text;
  const std::string entry = testing::read_bytes(appdata / "fr.velmo.dudadu" / "dudadu-crash.log");
  EXPECT_TRUE(std::regex_search(entry, std::regex(R"(^\d+ v0\.5\.3 \[\?\] panicked at [^\n]*:\nsans nom\n$)")))
      << entry;
}

// A panic caught in a task or a command body is written to the standard error stream as
// well as to the crash log, and even when no log is installed.
TEST(PanicReport, ACaughtPanicAlsoReachesStandardError) {
  ::testing::internal::CaptureStderr();
  try {
    throw std::runtime_error("la tâche a échoué");
  } catch (...) {
    // This has to be called inside the handler, where the exception is still the current one. The
    // location is the caller's, which is why the printed text names this test file.
    report_current_exception(std::source_location::current());
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("panicked at "), std::string::npos) << printed;
  EXPECT_NE(printed.find("crash_log_test.cpp"), std::string::npos) << printed;
  EXPECT_NE(printed.find("la tâche a échoué"), std::string::npos) << printed;
}

TEST(ThreadLabel, LabellingTheMainThreadLeavesTheProcessName) {
  // 16 bytes hold the longest name Linux allows, 15 characters and the closing null.
  char before[16] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), before, sizeof before), 0);
  set_current_thread_label("main");
  char after[16] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), after, sizeof after), 0);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(current_thread_label(), "main");
  std::string inherited;
  std::thread([&] { inherited = current_thread_label(); }).join();
  // The new thread inherits the process's system name, and the label treats that as no name of its
  // own. The "main" label belongs to the thread that set it and is not passed on.
  EXPECT_EQ(inherited, "?");
}

}  // namespace
}  // namespace velmo::core
