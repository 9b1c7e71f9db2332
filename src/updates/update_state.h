// The update state: what the update check found and what the page sees of it. One lock
// over the record; the check flag sits beside it as an atomic, so a check or an
// installation can be refused without waiting for the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "common/json.h"
#include "core/app.h"

namespace velmo::updates {

// An offered update as the feed describes it, with its downloaded and verified archive.
struct PendingUpdate {
  std::string version;
  std::string download_url;
  std::string signature;
  Json release;         // the release document as the feed sent it
  std::string archive;  // the verified archive bytes, memory only
};

struct FailedInstall {
  std::string version;
  std::string text;
};

struct UpdateRecord {
  std::optional<std::uint64_t> last_check_at_ms;  // when the last feed request completed
  std::string status;                             // a status word; empty before any check
  std::optional<std::string> version;             // the last update that became READY
  std::optional<std::string> error;               // French text that goes with the status
  std::optional<PendingUpdate> pending_update;
  // An update put in place whose program could not be started: it runs from the next
  // start, and no check fetches it (or an older one) again before then.
  std::optional<std::string> installed_version;
  // The installation that failed in this run, with the text it left: the background loop
  // does not fetch that version (or an older one) again; a check the user asks for does,
  // and forgets this.
  std::optional<FailedInstall> failed_install;
};

// What the relaunch record of the previous run said, once it has been read.
struct LoadedRelaunch {
  std::string version;
  bool hidden = false;
  bool operator==(const LoadedRelaunch&) const = default;
};

class State {
 public:
  Guarded<UpdateRecord> record;
  // A check or an installation is running (taken with an atomic swap to true).
  std::atomic<bool> checking{false};

  // The relaunch record, read at most once per process on its first use (relaunch_record.h).
  std::once_flag relaunch_loaded;
  std::optional<LoadedRelaunch> relaunch;
};

inline State& update_state(const core::App& app) { return app.get<State>(); }

}  // namespace velmo::updates
