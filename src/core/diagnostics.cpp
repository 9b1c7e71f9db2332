#include "core/diagnostics.h"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/failure.h"
#include "core/app_clock.h"
#include "core/data_folder.h"
#include "core/core_texts.h"

namespace velmo::core {
namespace {

// Records keep views; the words they point to live here for the rest of the process. The
// program writes a few dozen distinct words, so the set stays small.
std::string_view intern(std::string_view word) {
  static std::mutex mutex;
  static std::unordered_set<std::string> words;
  std::lock_guard held(mutex);
  return *words.emplace(word).first;
}

void append_number(std::string& buffer, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  buffer.append(digits, end);
}

void append_json_string(std::string& buffer, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  buffer.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        buffer.append("\\\"");
        break;
      case '\\':
        buffer.append("\\\\");
        break;
      case '\b':
        buffer.append("\\b");
        break;
      case '\f':
        buffer.append("\\f");
        break;
      case '\n':
        buffer.append("\\n");
        break;
      case '\r':
        buffer.append("\\r");
        break;
      case '\t':
        buffer.append("\\t");
        break;
      default:
        if (byte < 0x20) {
          buffer.append("\\u00");
          buffer.push_back(hex[byte >> 4]);
          buffer.push_back(hex[byte & 0xf]);
        } else {
          buffer.push_back(c);
        }
    }
  }
  buffer.push_back('"');
}

void rotate_when_full(const std::filesystem::path& journal, const std::filesystem::path& previous) {
  struct stat info {};
  if (::stat(journal.c_str(), &info) != 0) return;
  if (static_cast<std::uint64_t>(info.st_size) <= diagnostics_rotation_bytes) return;
  ::unlink(previous.c_str());
  ::rename(journal.c_str(), previous.c_str());
}

// True when the file ends in the middle of a line (a write that failed half-way in an
// earlier run): the next line must start on a line of its own.
bool ends_inside_line(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

// One write() for the whole line, so a failure never leaves a piece of a record that the
// next record would be glued to; a short write is taken back.
void append_line(const std::filesystem::path& journal, std::string_view line) {
  // Read access too: the last byte is looked at before appending. Never through a link
  // placed at the journal's path, and never into anything but a regular file (a named pipe
  // would hold every thread that records).
  const int fd =
      ::open(journal.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  const off_t size = info.st_size;
  std::string text;
  if (ends_inside_line(fd, size)) text.push_back('\n');
  text.append(line);
  ssize_t written = -1;
  do {
    written = ::write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written >= 0 && static_cast<std::size_t>(written) != text.size()) {
    // Should the cut fail, the next record still starts on a line of its own.
    [[maybe_unused]] const int cut = ::ftruncate(fd, size);
  }
  ::close(fd);
}

void write_journal_line(const App& app, const DiagnosticRecord& record) {
  const auto folder = app_data_folder(app);
  if (!folder) return;
  const std::filesystem::path journal = *folder / diagnostics_journal_name;
  rotate_when_full(journal, *folder / diagnostics_previous_name);
  std::string line;
  line.reserve(128);
  diagnostic_to_json(record, line);
  line.push_back('\n');
  append_line(journal, line);
}

}  // namespace

void diagnostic_to_json(const DiagnosticRecord& record, std::string& buffer) {
  buffer.append("{\"atMs\":");
  append_number(buffer, record.at_ms);
  buffer.append(",\"event\":");
  append_json_string(buffer, record.event);
  buffer.append(",\"outcome\":");
  append_json_string(buffer, record.outcome);
  buffer.append(",\"status\":");
  if (record.status) {
    append_number(buffer, *record.status);
  } else {
    buffer.append("null");
  }
  buffer.push_back('}');
}

void record_diagnostic(const App& app, std::string_view event, std::string_view outcome,
                       std::optional<std::uint16_t> status) {
  try {
    const DiagnosticRecord record{now_ms(app), intern(event), intern(outcome), status};
    Diagnostics* diagnostics = app.find<Diagnostics>();
    if (diagnostics == nullptr) return;
    auto records = diagnostics->records.lock();
    if (!records) return;
    records->push_back(record);
    if (records->size() > diagnostics_capacity) records->pop_front();
    // The file work stays under the lock: lines are never interleaved and appear in the
    // order of the list.
    write_journal_line(app, record);
  } catch (...) {
    // A journal never takes its caller down; an exception under the lock has poisoned it.
  }
}

std::expected<Json, std::string> diagnostics_answer(const App& app) {
  Diagnostics* diagnostics = app.find<Diagnostics>();
  if (diagnostics == nullptr) return Failure(diagnostics_unavailable_text);
  std::vector<DiagnosticRecord> copy;
  {
    auto records = diagnostics->records.lock();
    if (!records) return Failure(diagnostics_unavailable_text);
    copy.assign(records->begin(), records->end());
  }
  Json answer = Json::array();
  for (const DiagnosticRecord& record : copy) {
    Json item = Json::object();
    item["atMs"] = record.at_ms;
    item["event"] = std::string(record.event);
    item["outcome"] = std::string(record.outcome);
    item["status"] = or_null(record.status);
    answer.push_back(std::move(item));
  }
  return answer;
}

}  // namespace velmo::core
