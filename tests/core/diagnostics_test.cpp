/*
 * Checks the diagnostic journal from both ends: record_diagnostic adds a record to a bounded list
 * in memory and appends it as one JSON line to a file, and diagnostics_answer turns the list back
 * into JSON. The fixture places a fake clock, the record store and a path resolver in an App, so
 * timestamps and file locations are exact. Tests then disturb one side, such as the folder, the
 * lock or what lies at the journal's path, and check what the other side still holds.
 */
#include "core/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "support/storage_fixture.h"
#include "support/held_by_pipe.h"
#include "platform/fake/fixed_paths.h"

namespace velmo::core {
namespace {

using testing::TempFolder;

class Journal : public ::testing::Test {
 protected:
  // The members are declared below but already built when this body runs, so the shared pointers
  // are set before they are placed in the App.
  Journal() {
    app.provide<Clock>(clock);
    app.provide<Diagnostics>(diagnostics);
    app.provide<platform::Paths>(paths);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(testing::read_bytes(journal));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  // Folds both outcomes into one string, so a test can compare either the JSON list or the refusal
  // text with a single EXPECT_EQ.
  std::string answer_text() const {
    const auto answer = diagnostics_answer(app);
    return answer ? to_json_text(*answer) : answer.error();
  }

  // Must stay ahead of paths, folder, journal and previous, which are built from its path in
  // declaration order.
  TempFolder temp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000'123);
  std::shared_ptr<Diagnostics> diagnostics = std::make_shared<Diagnostics>();
  std::shared_ptr<platform::FixedPaths> paths = std::make_shared<platform::FixedPaths>(temp.path());
  std::filesystem::path folder = temp.path() / "fr.velmo.dudadu";
  std::filesystem::path journal = folder / "dudadu-diagnostics.jsonl";
  std::filesystem::path previous = folder / "dudadu-diagnostics.previous.jsonl";
  App app;
};

TEST_F(Journal, WritesOneCompactLinePerRecord) {
  record_diagnostic(app, "HEALTH_HTTP", "RECEIVED", 202);
  // Moves the fake clock from ...123 to ...128, which is the second atMs expected below. A record
  // without a status is written with null rather than without the key.
  clock->advance(std::chrono::milliseconds(5));
  record_diagnostic(app, "TRAY", "READY");
  EXPECT_EQ(testing::read_bytes(journal),
            "{\"atMs\":1700000000123,\"event\":\"HEALTH_HTTP\",\"outcome\":\"RECEIVED\",\"status\":202}\n"
            "{\"atMs\":1700000000128,\"event\":\"TRAY\",\"outcome\":\"READY\",\"status\":null}\n");
  EXPECT_EQ(answer_text(),
            "[{\"atMs\":1700000000123,\"event\":\"HEALTH_HTTP\",\"outcome\":\"RECEIVED\",\"status\":202},"
            "{\"atMs\":1700000000128,\"event\":\"TRAY\",\"outcome\":\"READY\",\"status\":null}]");
}

TEST_F(Journal, EmptyListAnswersAnEmptyArray) { EXPECT_EQ(answer_text(), "[]"); }

TEST(DiagnosticJson, EscapesWhatJsonRequires) {
  struct Case {
    std::string_view outcome;
    std::string_view written;
  };
  const Case cases[] = {
      {"A\"B\\C", "\"A\\\"B\\\\C\""},
      {"L1\nL2\t\r", "\"L1\\nL2\\t\\r\""},
      {std::string_view("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"ÉTÉ", "\"ÉTÉ\""},
  };
  for (const Case& c : cases) {
    // Starts non-empty to pin that diagnostic_to_json appends to the buffer and keeps what was
    // there.
    std::string buffer = "prefix";
    diagnostic_to_json(DiagnosticRecord{7, "E", c.outcome, std::nullopt}, buffer);
    EXPECT_EQ(buffer, "prefix{\"atMs\":7,\"event\":\"E\",\"outcome\":" + std::string(c.written) + ",\"status\":null}");
  }
}

TEST_F(Journal, KeepsTheLastHundredInMemory) {
  // The clock moves after each record, so the 101 records carry ...123 to ...223. Dropping the
  // oldest leaves ...124 at the front and ...223 at the back, which makes 100.
  for (int i = 0; i < 101; ++i) {
    record_diagnostic(app, "COLLECT", "OK");
    clock->advance(std::chrono::milliseconds(1));
  }
  const Json answer = diagnostics_answer(app).value();
  ASSERT_EQ(answer.size(), 100u);
  EXPECT_EQ(answer.front()["atMs"], 1'700'000'000'124u);
  EXPECT_EQ(answer.back()["atMs"], 1'700'000'000'223u);
  EXPECT_EQ(lines().size(), 101u) << "the file keeps every record";
}

TEST_F(Journal, RotatesOnlyAboveTheLimit) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  // The limit is inclusive: a journal of exactly 524288 bytes is still appended to, and one byte
  // more moves it aside before the new record is written.
  for (const Case c : {Case{524'288, false}, Case{524'289, true}}) {
    std::filesystem::create_directories(folder);
    // Ends with a newline so that the file is exactly c.size bytes long and its last line is
    // complete; a cut last line would get an extra newline before the next record and upset the
    // comparison.
    const std::string old_journal = std::string(c.size - 1, 'x') + "\n";
    testing::write_bytes(journal, old_journal);
    testing::write_bytes(previous, "older generation\n");
    record_diagnostic(app, "BACKUP", "SUCCESS");
    const std::string line = "{\"atMs\":1700000000123,\"event\":\"BACKUP\",\"outcome\":\"SUCCESS\",\"status\":null}\n";
    if (c.rotated) {
      // Rotation keeps one older generation: the text that was in the previous file is replaced,
      // not added to.
      EXPECT_EQ(testing::read_bytes(previous), old_journal);
      EXPECT_EQ(testing::read_bytes(journal), line);
    } else {
      EXPECT_EQ(testing::read_bytes(previous), "older generation\n");
      EXPECT_EQ(testing::read_bytes(journal), old_journal + line);
    }
  }
}

TEST_F(Journal, UnavailableFolderKeepsRecordsInMemory) {
  paths->fail_with("unknown path");
  record_diagnostic(app, "UPDATE_CHECK", "RETRY");
  record_diagnostic(app, "UPDATE_CHECK", "CHECKED");
  EXPECT_EQ(diagnostics_answer(app).value().size(), 2u);
  // An empty temporary folder shows that nothing was created at a guessed place when the path
  // could not be resolved.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(Journal, WorksWithoutAnyPathResolver) {
  App bare;
  bare.provide<Clock>(clock);
  bare.provide<Diagnostics>(diagnostics);
  record_diagnostic(bare, "AUTOSTART", "ENABLED");
  EXPECT_EQ(diagnostics_answer(bare).value().size(), 1u);
}

TEST_F(Journal, PoisonedLockDropsRecordsAndRefusesTheCommand) {
  record_diagnostic(app, "TRAY", "READY");
  // From here on the list cannot be locked normally. The second record must reach neither the list
  // nor the file, hence one line on disk, while the command answers with its refusal text instead
  // of a partial list.
  diagnostics->records.poison_for_test();
  record_diagnostic(app, "TRAY", "FAILED");
  EXPECT_EQ(answer_text(), "Diagnostic indisponible.");
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(Journal, CutLineFromAnEarlierRunIsNotGluedToTheNextRecord) {
  std::filesystem::create_directories(folder);
  // An unfinished line with no newline at its end. The recorder closes it first, so only that line
  // stays unreadable and the new record stands on a line of its own.
  testing::write_bytes(journal, "{\"atMs\":1,\"eve");
  record_diagnostic(app, "SPEEDTEST", "SAVED");
  EXPECT_EQ(testing::read_bytes(journal),
            "{\"atMs\":1,\"eve\n"
            "{\"atMs\":1700000000123,\"event\":\"SPEEDTEST\",\"outcome\":\"SAVED\",\"status\":null}\n");
}

// A link at the journal's path (to another file, or to a place outside the folder) is not
// written through, and a named pipe there holds no recorder: the record stays in memory.
TEST_F(Journal, NoLineGoesThroughALinkOrIntoAPipe) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path other = temp.path() / "other.txt";
  testing::write_bytes(other, "other");
  std::filesystem::create_symlink(other, journal);
  record_diagnostic(app, "TRAY", "READY");
  EXPECT_EQ(testing::read_bytes(other), "other");
  std::filesystem::remove(journal);
  std::filesystem::create_symlink(temp.path() / "outside.jsonl", journal);
  record_diagnostic(app, "TRAY", "READY");
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "outside.jsonl"));

  std::filesystem::remove(journal);
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  // Opening a pipe for writing normally blocks until a reader appears, so the call runs under a
  // helper that reports whether it ended without waiting.
  const bool in_time =
      test_support::ends_without_waiting_on(journal, [this] { record_diagnostic(app, "COLLECT", "OK"); });
  EXPECT_TRUE(in_time) << "the recorder waited on the pipe";
  // Two records came from the link cases and one from the pipe: each stayed in memory although no
  // line was written.
  EXPECT_EQ(diagnostics->records.lock()->size(), 3u);
}

TEST_F(Journal, WordsOutliveTheCallersText) {
  {
    // The outcome is passed from a local string that is overwritten and then destroyed, so the
    // answer is right only if the record kept its own copy of the characters.
    std::string phase = "WEB_VIEW_CREATE";
    record_diagnostic(app, "MAIN_LOOP_STALL", phase);
    phase.assign("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
  }
  EXPECT_EQ(diagnostics_answer(app).value()[0]["outcome"], "WEB_VIEW_CREATE");
}

TEST_F(Journal, ConcurrentWritersNeverInterleaveLines) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this] {
      for (int i = 0; i < 50; ++i) record_diagnostic(app, "NOTIFICATION_POLL", "OK");
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::vector<std::string> written = lines();
  // Four writers with 50 records each give 200 lines. Two lines run together would lower the count
  // or fail the strict parse, while the list in memory stays at its cap of 100.
  ASSERT_EQ(written.size(), 200u);
  for (const std::string& line : written) ASSERT_TRUE(parse_json_strict(line)) << line;
  EXPECT_EQ(diagnostics_answer(app).value().size(), 100u);
}

}  // namespace
}  // namespace velmo::core
