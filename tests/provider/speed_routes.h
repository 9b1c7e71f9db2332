// The speed-test endpoint of the local provider, "/api/mon-velmo/debit": latency probes
// ("?octets=0&n=<i>"), a download stream sent at a set rate ("?octets=<N>&n=d<k>") and
// uploads (POST) answered under or over 700 ms, with knobs for each way it can fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "provider/provider.h"

namespace velmo::test {

struct SpeedKnobs {
  int probe_status = 200;                               // 401 and 404 are the interesting ones
  std::vector<std::chrono::milliseconds> probe_delays;  // by probe number; none: at once
  int download_status = 200;
  std::string refusal_body;  // the body of a non-2xx download answer
  std::uint64_t download_bytes_per_second = 8'000'000;
  // A refusal after the first answers: downloads after this many are answered 503 (-1:
  // never), and an accepted download carries at most download_body_bytes (0: as asked).
  int downloads_before_refusal = -1;
  std::uint64_t download_body_bytes = 0;
  int upload_status = 200;
  std::chrono::milliseconds upload_answer_delay{0};  // 700 ms or more: "slow"
};

class SpeedRoutes {
 public:
  explicit SpeedRoutes(Provider& provider);

  void set_knobs(SpeedKnobs knobs);
  // Body sizes of the uploads received, in order.
  std::vector<std::size_t> upload_sizes() const;
  int probes() const;
  int downloads() const;
  // How many connections the probes came on (by client port).
  std::size_t probe_connections() const;

 private:
  SpeedKnobs knobs() const;
  Provider& provider_;
  mutable std::mutex mutex_;
  SpeedKnobs knobs_;
  std::vector<std::size_t> upload_sizes_;
  int probes_ = 0;
  std::set<int> probe_ports_;
  int downloads_ = 0;
};

}  // namespace velmo::test
