/*
 * Runs a backup from its first checks to its stored outcome. run_backup claims the running flag,
 * awaits backup_pass and, when that fails, writes the error to the settings and sends it as an
 * event. backup_pass stamps the attempt, checks session and entitlement, walks the folders on a
 * long job, then uploads one file at a time through upload_file. Accepted files enter a RunIndex
 * shared by the uploads, the flushes and report_deleted, so the steps that touch it are awaited in
 * turn. Deletions are reported after an upload loop that ran to its end, and the index is finished
 * last.
 */
#include "backup/backup_run.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "auth/resource_proxy.h"
#include "auth/session.h"
#include "backup/backup_state.h"
#include "backup/backup_texts.h"
#include "backup/backup_transfer.h"
#include "backup/backup_values.h"
#include "backup/backup_walk.h"
#include "common/clock.h"
#include "common/uuid.h"
#include "core/app_clock.h"
#include "core/diagnostics.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "platform/web_view.h"

namespace velmo::backup {
namespace {

using Kind = UploadFailure::Kind;

BackupError error(std::string_view code, std::string_view message) { return {std::string(code), std::string(message)}; }

// Returns a copy of the timings placed in the App, or the defaults of 60 ms, 5 s and 20 s when
// none is placed.
BackupTimings timings_of(const core::App& app) {
  if (const auto* placed = app.find<BackupTimings>()) return *placed;
  return {};
}

asio::awaitable<void> wait_for(std::chrono::milliseconds duration) {
  // A zero or negative wait returns at once without starting a timer.
  if (duration.count() <= 0) co_return;
  co_await core::pause_for(duration);
}

// What one upload needs besides the file: the same for every file of a run.
struct RunLink {
  // The computer name from backup_computer_name; appareil is the device key kept in the settings.
  // Both are sent with the announce, the PUT and the deletion reports.
  std::string poste;
  std::string appareil;
  auth::SessionAccess session;
  http::Client client;
};

// One upload: the announce and, when it is accepted, the PUT, each on the long-job lane.
asio::awaitable<std::expected<void, UploadFailure>> upload_file(const core::App& app, const RunLink& link,
                                                                const BackupFile& file, const BackupTimings& timings) {
  auto& runtime = core::runtime_for(app);
  // The job holds references to link and file: this coroutine stays suspended until the job has
  // ended, which keeps them alive. The same holds for the other jobs awaited here.
  auto announce_job = [&link, &file] {
    return post_client_request("sauvegarde/envoi", link.client, link.session,
                               announce_body(link.poste, link.appareil, file));
  };
  auto announced = co_await runtime.long_job(std::move(announce_job));
  if (!announced) co_return std::unexpected(announced.error());
  // The long wait comes before the 429 is turned into a failure below, so a retry by backup_pass
  // starts after this wait plus its own retry_wait.
  if (announced->status == 429) co_await wait_for(timings.rate_limited_wait);
  if (announced->status < 200 || announced->status > 299) {
    co_return std::unexpected(upload_status_error(announced->status, announced->answer));
  }
  // The PUT needs the target read from the announce's answer, so the two requests cannot be
  // swapped or run side by side.
  const UploadTarget target = upload_target_of(announced->answer);
  auto put_job = [&link, &file, &target] {
    return put_file(link.poste, link.appareil, link.client, link.session, file, target);
  };
  co_return co_await runtime.long_job(std::move(put_job));
}

// Sends the deleted keys in batches; a refused batch ends the reporting for this run.
asio::awaitable<void> report_deleted(const core::App& app, const RunLink& link, const std::vector<std::string>& keys,
                                     RunIndex& index) {
  // With 1200 keys the batches are 0 to 499, 500 to 999 and 1000 to 1199; an empty list sends
  // nothing.
  for (std::size_t start = 0; start < keys.size(); start += deletion_batch_size) {
    const std::size_t end = std::min(keys.size(), start + deletion_batch_size);
    Json body = Json::object();
    body["appareil"] = link.appareil;
    body["chemins"] = Json::array();
    for (std::size_t i = start; i < end; ++i) body["chemins"].push_back(keys[i]);
    body["poste"] = link.poste;
    auto job = [&link, &body] { return post_client_request("sauvegarde/supprimes", link.client, link.session, body); };
    auto answered = co_await core::runtime_for(app).long_job(std::move(job));
    if (!answered || answered->status < 200 || answered->status > 299) co_return;
    // Keys leave the index after the server has accepted their batch. After a refusal, that batch
    // and the later ones stay in the index, where a later run can find them again.
    for (std::size_t i = start; i < end; ++i) index.deleted(keys[i]);
    auto flush = [&index] { (void)index.flush(); };
    co_await core::runtime_for(app).long_job(flush);
  }
}

// The folders of the walk that could not be read to their end, but for the chosen ones
// that could not be opened at all (those are told with their reason).
std::vector<std::string> unread_folders(const BackupWalk& walk) {
  std::vector<std::string> folders;
  for (const auto& folder : walk.unreadable_folders) {
    // With unreadable folders A and B and an unopened root A, the result holds B alone;
    // completed_run_message gets A through its own list.
    const bool unopened = std::any_of(walk.unopened_roots.begin(), walk.unopened_roots.end(),
                                      [&folder](const auto& root) { return root.first == folder; });
    if (!unopened) folders.push_back(folder);
  }
  return folders;
}

// What a completed run tells the user: the files not backed up, each chosen folder that
// could not be opened with its reason, then the folders that could not be read, the
// first one named; none when all went well.
std::optional<std::string> completed_run_message(std::uint64_t not_backed_up,
                                                 const std::vector<std::pair<std::string, std::string>>& unopened,
                                                 const std::vector<std::string>& unread) {
  std::string message;
  if (not_backed_up > 0) {
    message = std::to_string(not_backed_up) + std::string(not_backed_up_after_count);
  }
  for (const auto& [label, reason] : unopened) {
    // The space goes in front of a part when something precedes it, so a message made of one part
    // has no stray blank.
    if (!message.empty()) message.push_back(' ');
    message.append(unopened_folder_before_label).append(label).append(unopened_folder_after_label);
    message.append(reason).append(unopened_folder_after_reason);
  }
  if (!unread.empty()) {
    if (!message.empty()) message.push_back(' ');
    message.append(std::to_string(unread.size())).append(unread_folders_after_count);
    message.append(unread.front()).append(unread_folders_after_first);
  }
  if (message.empty()) return std::nullopt;
  return message;
}

}  // namespace

Json backup_progress(std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                     std::string_view current) {
  Json payload = Json::object();
  payload["bytes"] = bytes;
  payload["current"] = current;
  payload["done"] = done;
  payload["phase"] = phase;
  payload["total"] = total;
  return payload;
}

void emit_backup_progress(const core::App& app, std::string_view phase, std::uint64_t done, std::uint64_t total,
                          std::uint64_t bytes, std::string_view current) {
  // Without a web view host in the App the event is dropped and the run goes on as usual.
  if (auto* host = app.find<platform::WebViewHost>()) {
    (void)host->emit("dudadu:backup", backup_progress(phase, done, total, bytes, current));
  }
}

asio::awaitable<std::expected<void, BackupError>> backup_pass(const core::App& app) {
  const auto started = core::app_clock(app).monotonic();
  const BackupTimings timings = timings_of(app);
  Settings settings = load_backup_settings(app);
  if (!settings.enabled || settings.folders.empty()) {
    co_return std::unexpected(error("ENGINE_UNAVAILABLE", choose_folders_first_text));
  }
  bool new_device_key = false;
  // The change works on the settings as stored now, not on the copy loaded above. The attempt is
  // stamped before the session and entitlement checks, so a run they refuse still counts as an
  // attempt for the scheduler's spacing.
  settings = update_backup_settings(app, [&app, &new_device_key](Settings& stored) {
    stored.last_attempt_ms = core::now_ms(app);
    if (stored.device_key) return;
    if (auto digits = uuid_v4_simple()) {
      stored.device_key = "dudadu-" + *digits;
      new_device_key = true;
    }
  });
  // Reached without a key when none was stored and uuid_v4_simple gave no digits.
  if (!settings.device_key) co_return std::unexpected(error("ENGINE_UNAVAILABLE", sending_unavailable_text));
  const std::string appareil = *settings.device_key;
  auto& runtime = core::runtime_for(app);
  if (new_device_key) {
    // The server has seen nothing under a new key: no file may count as unchanged.
    auto forget_index = [&app] { remove_backup_index(app); };
    co_await runtime.long_job(forget_index);
  }

  auto session = auth::current_session(app);
  if (!session) {
    co_return std::unexpected(error("AUTH", sign_in_to_back_up_text));
  }
  auto entitlement = co_await auth::desktop_api_request(app, "backup", std::nullopt);
  if (!entitlement) co_return std::unexpected(error("NETWORK", entitlement.error()));
  // Only a JSON true opens the way: a missing member reads as null, and null, false or the string
  // "true" all end the run with AUTH.
  if (!entitlement->is_object() || entitlement->value("allowed", Json(nullptr)) != Json(true)) {
    co_return std::unexpected(error("AUTH", backup_not_included_text));
  }

  emit_backup_progress(app, "scan", 0, 0, 0, "");
  const auto chosen = selected_folder_paths(app, settings);
  const auto unselected = unselected_folder_labels(settings);
  const auto index_path = backup_index_path(app);
  // Declared outside the try block so the result outlives it. An exception from the walk leaves it
  // empty and becomes the IO error below; walk, index and to_send are then references into it.
  std::optional<WalkComparison> found;
  try {
    // A folder chosen twice (two keys naming one folder, or one inside another) is walked
    // once, under the first label; the keys of the other stay as they are.
    auto walk_job = [&chosen, &index_path] {
      return walk_and_compare(distinct_roots(chosen, roots_within_earlier(chosen)), index_path);
    };
    found.emplace(co_await runtime.long_job(std::move(walk_job)));
  } catch (...) {
    found.reset();
  }
  if (!found) co_return std::unexpected(error("IO", folders_unreadable_text));
  const BackupWalk& walk = found->walk;
  RunIndex& index = found->index;
  const auto& to_send = found->to_send;
  const std::uint64_t unchanged = found->unchanged;

  auto client = build_backup_client();
  if (!client) co_return std::unexpected(error("ENGINE_UNAVAILABLE", sending_unavailable_text));
  const RunLink link{backup_computer_name(app), appareil, std::move(*session), std::move(*client)};
  // Passed by copy to long_job, not moved, because it is used repeatedly in the loop and once more
  // after it.
  auto flush_index = [&index] { (void)index.flush(); };

  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes = 0;
  // Empty means that the loop went through the whole list. Once set, it skips the deletion
  // reports, keeps the status FAILED and becomes the result of the pass.
  std::optional<BackupError> stop;
  const std::uint64_t total = to_send.size();
  for (std::size_t position = 0; position < to_send.size(); ++position) {
    // to_send holds positions in walk.files: with {2, 5}, the loop sends files[2] then files[5],
    // and total is 2.
    const BackupFile& file = walk.files[to_send[position]];
    if (backup_values(app).cancel_requested.load()) {
      stop = error("CANCELLED", backup_interrupted_text);
      break;
    }
    // position counts the files already handled, failed ones included, so progress advances even
    // when an upload fails.
    emit_backup_progress(app, "send", position, total, bytes, file.key);
    auto result = co_await upload_file(app, link, file, timings);
    // One retry, for a Transient failure alone; the second result replaces the first and is judged
    // below whatever its kind.
    if (!result && result.error().kind == Kind::Transient) {
      co_await wait_for(timings.retry_wait);
      result = co_await upload_file(app, link, file, timings);
    }
    if (result) {
      ++sent;
      bytes += file.size;
      index.accepted(file.key, IndexEntry{file.size, file.modified_ms});
      // With 120 files accepted, the index is flushed after the 50th and the 100th, and the flush
      // after the loop covers the last 20.
      if (sent % index_write_every == 0) co_await runtime.long_job(flush_index);
    } else {
      const auto& failure = result.error();
      // Auth and Refused end the run before failed is raised, so the file that met them is not in
      // the failed count.
      if (failure.kind == Kind::Auth) {
        stop = error("AUTH", renew_sign_in_text);
        break;
      }
      if (failure.kind == Kind::Refused) {
        stop = error("CAPACITY", failure.text);
        break;
      }
      ++failed;
      // Gives up at the 20th failed file when nothing has been sent and that failure is Transient.
      // One accepted file turns this check off for the rest of the run.
      if (failure.kind == Kind::Transient && failed > 19 && sent == 0) {
        stop = error("NETWORK", velmo_unreachable_text);
        break;
      }
    }
    co_await wait_for(timings.pause_after_file);
  }
  co_await runtime.long_job(flush_index);

  std::string status = "FAILED";
  if (!stop) {
    const auto deleted =
        unseen_backup_keys(index.entries(), walk.roots_with_files, unselected, walk.unreadable_folders);
    co_await report_deleted(app, link, deleted, index);
    status = failed > 0 || walk.oversized > 0 || !walk.unreadable_folders.empty() ? "PARTIAL" : "SUCCESS";
  }
  // Comes after report_deleted, which still removes keys from the index and flushes it.
  auto finish_index = [&index] { (void)index.finish(); };
  co_await runtime.long_job(finish_index);

  // Measured on the monotonic clock, so a change of the system time does not distort it. The cast
  // below drops fractions: 59.9 s is reported as 59.
  const auto elapsed = core::app_clock(app).monotonic() - started;
  Json report = Json::object();
  report["appareil"] = appareil;
  report["bytes"] = bytes;
  report["computer"] = link.poste;
  // Oversized files were never tried, yet count here: 2 oversized and 3 failed uploads give 5.
  report["failed"] = walk.oversized + failed;
  report["seconds"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  report["sent"] = sent;
  report["status"] = status;
  report["unchanged"] = unchanged;
  (void)co_await auth::desktop_api_request(app, "backup-report", std::move(report));

  // Returned after the report, so the server also hears of a stopped run; the refusals before the
  // upload loop return without one.
  if (stop) co_return std::unexpected(std::move(*stop));
  const std::uint64_t not_backed_up = walk.oversized + failed;
  const auto message = completed_run_message(not_backed_up, walk.unopened_roots, unread_folders(walk));
  (void)update_backup_settings(app, [&](Settings& stored) {
    // A PARTIAL run is stored as a success too, with its shortfalls in last_message;
    // last_failure_ms keeps its earlier value.
    stored.last_success_ms = core::now_ms(app);
    stored.last_bytes = bytes;
    stored.last_sent = sent;
    stored.last_failed = not_backed_up;
    stored.last_error.reset();
    stored.last_message = message;
  });
  emit_backup_progress(app, "done", total, total, bytes, "");
  co_return std::expected<void, BackupError>{};
}

asio::awaitable<std::expected<Settings, std::string>> run_backup(const core::App& app) {
  BackupState& values = backup_values(app);
  // exchange returns the previous value, so of two callers one sees false and goes on. The other
  // leaves before the next line and cannot wipe a cancel request meant for the current run.
  if (values.running.exchange(true)) co_return Failure(already_running_text);
  values.cancel_requested.store(false);
  std::expected<void, BackupError> outcome;
  {
    // Cleared whatever ends the pass: its result, an exception, or the runtime dropping it.
    struct ClearRunning {
      BackupState& values;
      // The release store pairs with the exchange above, so the next run sees what this one wrote
      // before clearing the flag.
      ~ClearRunning() { values.running.store(false, std::memory_order_release); }
    } clear_running{values};
    outcome = co_await backup_pass(app);
  }
  // Read again because the pass returns no settings; after a success they hold the figures it has
  // just stored.
  Settings settings = load_backup_settings(app);
  if (!outcome) {
    settings = update_backup_settings(app, [&app, &outcome](Settings& stored) {
      stored.last_failure_ms = core::now_ms(app);
      // The code is kept in last_error while the message goes to the settings, the event and the
      // caller. Early refusals, such as no chosen folder, are stored the same way.
      stored.last_error = outcome.error().code;
      stored.last_message = outcome.error().message;
    });
    emit_backup_progress(app, "error", 0, 0, 0, outcome.error().message);
  }
  core::record_diagnostic(app, "BACKUP", outcome ? "SUCCESS" : "FAILED");
  if (!outcome) co_return std::unexpected(std::move(outcome.error().message));
  co_return settings;
}

}  // namespace velmo::backup
