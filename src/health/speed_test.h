// The network speed test: ten timed latency probes, then the download and the upload
// throughput, each measured by four workers for a fixed time, with progress events
// ("dudadu:speedtest"), a save of the figures through the desktop API and one journal
// record. One test at a time in the process. The workers run on the long-job lane.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "auth/session.h"
#include "common/http.h"
#include "common/json.h"
#include "core/app.h"
#include "core/command_table.h"
#include "health/health_texts.h"

namespace velmo::health {

struct SpeedtestResult {
  double download_mbps = 0;
  double upload_mbps = 0;
  double ping_ms = 0;
  double jitter_ms = 0;
  bool saved = false;
};

// The phases' lengths and sizes. A test build places shorter ones in the App.
struct SpeedtestPhases {
  std::chrono::milliseconds download{8'000};
  std::chrono::milliseconds upload{8'000};
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds warm_up{1'200};
  std::uint64_t download_request_bytes = 33'554'432;
  std::size_t upload_buffer_bytes = 8'388'608;
  std::size_t first_slice_bytes = 262'144;
  std::chrono::milliseconds fast_answer{700};
};

// round(x × 10) ÷ 10, halves away from zero.
double round_one_decimal(double value);
// bytes × 8 ÷ seconds ÷ 1,000,000; 0 for a span that is not positive.
double rate_mbps(std::uint64_t bytes, std::chrono::steady_clock::duration span);
// The median (the element at n ÷ 2 of the sorted samples) and the mean absolute difference
// of consecutive samples in measured order.
struct LatencyFigures {
  double ping_ms = 0;
  double jitter_ms = 0;
};
LatencyFigures latency_figures(const std::vector<double>& samples);

// The test's own client: 5 seconds to connect, 30 for each request, no redirects, download
// bodies only counted.
std::expected<http::Client, std::string> build_speedtest_client();
// The latency probes, one after another on `base` ("<origin>/api/mon-velmo/debit"): ten
// samples in ms (the first probe, which opens the way, is not counted), or the test's
// failure text.
std::expected<std::vector<double>, std::string> latency_samples(const http::Client& client, const std::string& base,
                                                                const auth::SessionAccess& session);

Json speedtest_result_json(const SpeedtestResult& result);
// {"phase", "value"}, the value rounded (null when not finite).
Json speedtest_progress(std::string_view phase, double value);
void emit_speedtest_progress(const core::App& app, std::string_view phase, double value);

asio::awaitable<std::expected<SpeedtestResult, std::string>> run_speedtest(const core::App& app, bool automatic);

// Offers the provider the latest result it did not accept (kept in the HealthState); true
// when it took it. A test's save does this first; the scheduler does it once signed in.
asio::awaitable<bool> send_unsaved_speedtest(const core::App& app);

// The page's command: a test marked not automatic.
asio::awaitable<core::CommandAnswer> dudadu_speedtest(const core::CommandContext& context);

}  // namespace velmo::health
