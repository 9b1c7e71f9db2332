#include "health/speed_test.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/failure.h"
#include "auth/agent_link.h"
#include "auth/resource_proxy.h"
#include "auth/session.h"
#include "common/crypto.h"
#include "common/http.h"
#include "core/diagnostics.h"
#include "core/periodic_loop.h"
#include "core/runtime.h"
#include "health/health_state.h"
#include "health/health_texts.h"
#include "platform/web_view.h"

namespace velmo::health {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int latency_probes = 11;  // probe 0 opens the way and is not counted

SpeedtestPhases phases_of(const core::App& app) {
  if (const auto* placed = app.find<SpeedtestPhases>()) return *placed;
  return {};
}

// What the workers of one phase share with it. They hold it, so a worker that is still
// ending after its phase never reaches freed memory.
struct PhaseShared {
  http::Client client;
  std::string base;
  std::string token;
  SteadyClock::time_point deadline;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::uint64_t> accepted{0};  // requests answered with a 2xx status
  // Workers whose requests have been accepted so far and that are still at work: one of
  // them at the deadline means the phase measured the link, even a stalled one.
  std::atomic<int> accepting{0};
  std::stop_source stop;
  std::shared_ptr<const std::string> buffer;
  SpeedtestPhases phases;
};

// What a phase measured: its rate, and whether it measured anything: accepted bytes in the
// measured window, or a worker still accepted at the deadline.
struct PhaseFigure {
  double rate = 0;
  bool measured = false;
};

bool accepted_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// The head of an answer that matters only by its status and its time of arrival.
struct AnswerHead {
  std::optional<std::uint16_t> status;  // none: no answer came (a transport failure)
  SteadyClock::time_point at;
};

// The little body such an answer may carry is read and dropped instead of cut off: a
// transfer ended half-way closes its connection, and the next request would pay a new
// handshake inside its measured time.
AnswerHead send_for_head(const http::Client& client, http::Request request) {
  AnswerHead head;
  request.max_body_bytes = 64 * 1024;
  request.on_head = [&head](const http::Response& answer) {
    head.status = answer.status;
    head.at = SteadyClock::now();
    return true;
  };
  request.on_body = [](std::string_view) { return true; };
  (void)client.send(request);
  return head;
}

http::Request measuring_request(const PhaseShared& shared, std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("authorization", "Bearer " + shared.token);
  request.deadline = shared.deadline;
  request.stop = shared.stop.get_token();
  return request;
}

bool phase_over(const PhaseShared& shared) {
  return SteadyClock::now() >= shared.deadline || shared.stop.stop_requested();
}

void download_worker(const std::shared_ptr<PhaseShared>& shared, int k) {
  const std::string url =
      shared->base + "?octets=" + std::to_string(shared->phases.download_request_bytes) + "&n=d" + std::to_string(k);
  bool counted = false;  // among the accepting workers
  while (!phase_over(*shared)) {
    bool accepted = false;
    auto request = measuring_request(*shared, "GET", url);
    // Only an accepted answer's bytes are throughput: an error page is not the link's speed.
    request.on_head = [&shared, &accepted, &counted](const http::Response& head) {
      accepted = accepted_status(head.status);
      if (accepted) shared->accepted.fetch_add(1);
      if (accepted && !counted) {
        counted = true;
        shared->accepting.fetch_add(1);
      }
      return accepted;
    };
    request.on_body = [&shared](std::string_view chunk) {
      shared->counter.fetch_add(chunk.size());
      return true;
    };
    (void)shared->client.send(request);
    // No answer or a refusal ends this worker: asking again at once would only repeat it.
    // An accepted body cut short starts a new request.
    if (!accepted) {
      if (counted) shared->accepting.fetch_sub(1);
      return;
    }
  }
}

void upload_worker(const std::shared_ptr<PhaseShared>& shared) {
  std::size_t slice = std::min(shared->phases.first_slice_bytes, shared->buffer->size());
  bool counted = false;  // among the accepting workers
  while (!phase_over(*shared)) {
    const auto started = SteadyClock::now();
    auto request = measuring_request(*shared, "POST", shared->base);
    request.body = shared->buffer->substr(0, slice);
    const AnswerHead head = send_for_head(shared->client, std::move(request));
    if (!head.status || !accepted_status(*head.status)) {
      if (counted) shared->accepting.fetch_sub(1);
      return;
    }
    shared->accepted.fetch_add(1);
    if (!counted) {
      counted = true;
      shared->accepting.fetch_add(1);
    }
    shared->counter.fetch_add(slice);
    if (head.at - started < shared->phases.fast_answer) {
      slice = std::min(slice * 2, shared->buffer->size());
    }
  }
}

template <class Work>
asio::awaitable<void> run_on_long_lane(core::Runtime& runtime, Work work) {
  co_await runtime.long_job(std::move(work));
}

// Starts a worker on the long-job lane without waiting for it.
template <class Work>
void start_worker(const core::App& app, Work work) {
  auto& runtime = core::runtime_for(app);
  runtime.spawn(run_on_long_lane(runtime, std::move(work)));
}

std::shared_ptr<PhaseShared> new_phase(const http::Client& client, const std::string& base,
                                       const auth::SessionAccess& session, const SpeedtestPhases& phases,
                                       std::chrono::milliseconds length) {
  auto shared = std::make_shared<PhaseShared>(client);
  shared->base = base;
  shared->token = session.token;
  shared->phases = phases;
  shared->deadline = SteadyClock::now() + length;
  return shared;
}

asio::awaitable<PhaseFigure> measure_download(const core::App& app, const http::Client& client, const std::string& base,
                                              const auth::SessionAccess& session, const SpeedtestPhases& phases) {
  auto shared = new_phase(client, base, session, phases, phases.download);
  const auto start = SteadyClock::now();
  for (int k = 0; k < 4; ++k) {
    start_worker(app, [shared, k] { download_worker(shared, k); });
  }
  std::optional<std::pair<std::uint64_t, SteadyClock::duration>> mark;
  auto rate_now = [&] {
    const auto elapsed = SteadyClock::now() - start;
    const auto counted = shared->counter.load();
    if (!mark) return rate_mbps(counted, elapsed);
    return rate_mbps(counted > mark->first ? counted - mark->first : 0, elapsed - mark->second);
  };
  while (SteadyClock::now() < shared->deadline) {
    co_await core::pause_for(phases.tick);
    const auto elapsed = SteadyClock::now() - start;
    if (!mark) {
      if (elapsed < phases.warm_up) continue;
      mark.emplace(shared->counter.load(), elapsed);
      emit_speedtest_progress(app, "download", 0);
      continue;
    }
    emit_speedtest_progress(app, "download", rate_now());
  }
  // Bytes after the warm-up mark (all of them when no mark was set) or a worker still
  // accepted: a phase refused after its first answers measured nothing.
  const bool still_accepted = shared->accepting.load() > 0;
  const std::uint64_t counted = shared->counter.load();
  const bool bytes_measured = mark ? counted > mark->first : counted > 0;
  shared->stop.request_stop();
  co_return PhaseFigure{rate_now(), bytes_measured || still_accepted};
}

asio::awaitable<PhaseFigure> measure_upload(const core::App& app, const http::Client& client, const std::string& base,
                                            const auth::SessionAccess& session, const SpeedtestPhases& phases,
                                            std::shared_ptr<const std::string> buffer) {
  auto shared = new_phase(client, base, session, phases, phases.upload);
  shared->buffer = std::move(buffer);
  const auto start = SteadyClock::now();
  for (int k = 0; k < 4; ++k) {
    start_worker(app, [shared] { upload_worker(shared); });
  }
  while (SteadyClock::now() < shared->deadline) {
    co_await core::pause_for(phases.tick);
    emit_speedtest_progress(app, "upload", rate_mbps(shared->counter.load(), SteadyClock::now() - start));
  }
  const bool still_accepted = shared->accepting.load() > 0;
  shared->stop.request_stop();
  const std::uint64_t counted = shared->counter.load();
  co_return PhaseFigure{rate_mbps(counted, SteadyClock::now() - start), counted > 0 || still_accepted};
}

// One probe's answer: its time in ms, or the test's failure text.
std::expected<double, std::string> latency_probe(const http::Client& client, const std::string& base,
                                                 const auth::SessionAccess& session, int n) {
  const auto started = SteadyClock::now();
  http::Request request;
  request.url = base + "?octets=0&n=" + std::to_string(n);
  request.headers.emplace_back("authorization", "Bearer " + session.token);
  const AnswerHead head = send_for_head(client, std::move(request));
  if (!head.status) return Failure(speedtest_unreachable_text);
  if (*head.status == 401) return Failure(speedtest_renew_text);
  return std::chrono::duration<double, std::milli>(head.at - started).count();
}

Json save_body(const core::App& app, const SpeedtestResult& result, bool automatic) {
  Json body = Json::object();
  body["automatic"] = automatic;
  if (auto enrollment = auth::load_agent_enrollment(app); enrollment && *enrollment) {
    body["deviceId"] = (*enrollment)->device_id;
  }
  auto figure = [](double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); };
  body["downloadMbps"] = figure(result.download_mbps);
  body["jitterMs"] = figure(result.jitter_ms);
  body["pingMs"] = figure(result.ping_ms);
  body["uploadMbps"] = figure(result.upload_mbps);
  return body;
}

// The latest result the provider did not accept, kept until a later save takes it.
void keep_unsaved(const core::App& app, Json body) {
  if (auto held = health_state(app).unsaved_speedtest.lock()) *held = std::move(body);
}

asio::awaitable<std::expected<SpeedtestResult, std::string>> measure_throughput(const core::App& app, bool automatic) {
  auto session = auth::current_session(app);
  if (!session) co_return Failure(speedtest_sign_in_text);
  auto client = build_speedtest_client();
  if (!client) co_return Failure(speedtest_unavailable_text);
  const SpeedtestPhases phases = phases_of(app);
  const std::string base = session->origin + "/api/mon-velmo/debit";
  emit_speedtest_progress(app, "ping", 0);

  auto& runtime = core::runtime_for(app);
  auto probe_job = [&client, &base, &session] { return latency_samples(*client, base, *session); };
  auto samples = co_await runtime.long_job(std::move(probe_job));
  if (!samples) co_return std::unexpected(std::move(samples.error()));
  const LatencyFigures latency = latency_figures(*samples);
  emit_speedtest_progress(app, "ping", latency.ping_ms);

  // A phase in which no request was accepted measured nothing: its 0 would be saved as the
  // link's speed.
  const PhaseFigure download = co_await measure_download(app, *client, base, *session, phases);
  if (!download.measured) co_return Failure(speedtest_not_measured_text);
  auto random = crypto::random_bytes(phases.upload_buffer_bytes);
  if (!random) co_return Failure(speedtest_unavailable_text);
  auto buffer = std::make_shared<const std::string>(std::move(*random));
  const PhaseFigure upload = co_await measure_upload(app, *client, base, *session, phases, std::move(buffer));
  if (!upload.measured || (download.rate <= 0 && upload.rate <= 0)) {
    co_return Failure(speedtest_not_measured_text);
  }
  SpeedtestResult result{round_one_decimal(download.rate), round_one_decimal(upload.rate),
                         round_one_decimal(latency.ping_ms), round_one_decimal(latency.jitter_ms), false};
  // A result the provider did not take earlier goes first, so the page's promise that it
  // reaches the user's space at the next connection holds.
  (void)co_await send_unsaved_speedtest(app);
  Json body = save_body(app, result, automatic);
  auto saved = co_await auth::desktop_api_request(app, "speedtest-save", body);
  result.saved = saved.has_value();
  if (!result.saved) keep_unsaved(app, std::move(body));
  core::record_diagnostic(app, "SPEEDTEST", result.saved ? "SAVED" : "LOCAL");
  emit_speedtest_progress(app, "done", result.download_mbps);
  co_return result;
}

}  // namespace

std::expected<http::Client, std::string> build_speedtest_client() {
  http::Settings settings;
  settings.connect_timeout = http::Milliseconds(5'000);
  settings.total_timeout = http::Milliseconds(30'000);
  settings.follow_redirects = false;
  settings.max_body_bytes = std::uint64_t{1} << 40;  // download bodies are only counted
  return http::Client::create(settings);
}

std::expected<std::vector<double>, std::string> latency_samples(const http::Client& client, const std::string& base,
                                                                const auth::SessionAccess& session) {
  std::vector<double> samples;
  for (int n = 0; n < latency_probes; ++n) {
    auto probe = latency_probe(client, base, session, n);
    if (!probe) return std::unexpected(probe.error());
    if (n >= 1) samples.push_back(*probe);
  }
  return samples;
}

double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

double rate_mbps(std::uint64_t bytes, std::chrono::steady_clock::duration span) {
  const double seconds = std::chrono::duration<double>(span).count();
  if (!(seconds > 0)) return 0;
  return static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0;
}

LatencyFigures latency_figures(const std::vector<double>& samples) {
  if (samples.empty()) return {};
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  LatencyFigures figures;
  figures.ping_ms = sorted[sorted.size() / 2];
  if (samples.size() > 1) {
    double sum = 0;
    for (std::size_t j = 1; j < samples.size(); ++j) sum += std::abs(samples[j] - samples[j - 1]);
    figures.jitter_ms = sum / static_cast<double>(samples.size() - 1);
  }
  return figures;
}

Json speedtest_result_json(const SpeedtestResult& result) {
  Json json = Json::object();
  json["downloadMbps"] = result.download_mbps;
  json["uploadMbps"] = result.upload_mbps;
  json["pingMs"] = result.ping_ms;
  json["jitterMs"] = result.jitter_ms;
  json["saved"] = result.saved;
  return json;
}

Json speedtest_progress(std::string_view phase, double value) {
  Json json = Json::object();
  json["phase"] = phase;
  const double rounded = round_one_decimal(value);
  json["value"] = std::isfinite(rounded) ? Json(rounded) : Json(nullptr);
  return json;
}

void emit_speedtest_progress(const core::App& app, std::string_view phase, double value) {
  if (auto* host = app.find<platform::WebViewHost>())
    (void)host->emit("dudadu:speedtest", speedtest_progress(phase, value));
}

asio::awaitable<bool> send_unsaved_speedtest(const core::App& app) {
  HealthState* state = &health_state(app);
  std::optional<Json> body;
  if (auto held = state->unsaved_speedtest.lock()) body = std::exchange(*held, std::nullopt);
  if (!body) co_return false;
  auto saved = co_await auth::desktop_api_request(app, "speedtest-save", *body);
  if (saved) co_return true;
  // Still not taken: kept, unless a newer result took its place meanwhile.
  if (auto held = state->unsaved_speedtest.lock(); held && !*held) *held = std::move(*body);
  co_return false;
}

asio::awaitable<std::expected<SpeedtestResult, std::string>> run_speedtest(const core::App& app, bool automatic) {
  std::atomic<bool>& running = health_state(app).speedtest_running;
  if (running.exchange(true)) co_return Failure(speedtest_running_text);
  std::expected<SpeedtestResult, std::string> outcome;
  {
    struct ClearRunning {
      std::atomic<bool>& running;
      ~ClearRunning() { running.store(false, std::memory_order_release); }
    } clear_running{running};
    outcome = co_await measure_throughput(app, automatic);
  }
  if (!outcome) emit_speedtest_progress(app, "error", 0);
  co_return outcome;
}

asio::awaitable<core::CommandAnswer> dudadu_speedtest(const core::CommandContext& context) {
  auto outcome = co_await run_speedtest(context.app, false);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return speedtest_result_json(*outcome);
}

}  // namespace velmo::health
