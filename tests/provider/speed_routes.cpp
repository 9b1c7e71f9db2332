/*
 * Answers the speed-test path with three behaviours: latency probes, a paced download stream and
 * uploads. Both handlers start from a copy of the knobs taken by knobs(), so a set_knobs call in
 * mid-request changes only later requests. Handlers run on the provider's side while the test
 * reads the counters, so mutex_ guards the knobs and the counters alike. The handlers capture
 * this, so the object must outlive the provider's use of its routes.
 */
#include "provider/speed_routes.h"

#include <algorithm>
#include <memory>

#include "common/text.h"

namespace velmo::test {
namespace {

constexpr const char* speed_path = "/api/mon-velmo/debit";

}  // namespace

SpeedRoutes::SpeedRoutes(Provider& provider) : provider_(provider) {
  provider_.route("GET", speed_path, [this](const httplib::Request& request, httplib::Response& response) {
    const auto knobs = this->knobs();
    const std::string n = request.has_param("n") ? request.get_param_value("n") : "";
    const auto octets = parse_unsigned_decimal(request.has_param("octets") ? request.get_param_value("octets") : "");
    if (!n.starts_with("d")) {
      {
        std::lock_guard lock(mutex_);
        ++probes_;
        probe_ports_.insert(request.remote_port);
      }
      const auto number = parse_unsigned_decimal(n).value_or(0);
      // A probe beyond the list is answered at once: with one delay set, n=0 waits and n=1 does
      // not. An n that gives no number counts as 0.
      if (number < knobs.probe_delays.size() && !provider_.pause(knobs.probe_delays[number])) return;
      response.status = knobs.probe_status;
      response.set_content("", "application/octet-stream");
      return;
    }
    int number = 0;
    {
      std::lock_guard lock(mutex_);
      number = downloads_++;
    }
    response.status = knobs.download_status;
    // Numbers start at 0, so a limit of 2 lets downloads 0 and 1 through and refuses number 2.
    // Refused downloads are counted too.
    if (knobs.downloads_before_refusal >= 0 && number >= knobs.downloads_before_refusal) response.status = 503;
    if (response.status < 200 || response.status > 299) {
      if (!knobs.refusal_body.empty()) response.set_content(knobs.refusal_body, "text/html");
      return;
    }
    if (!octets) return;
    // One slice every 10 ms holds the stream to its rate.
    const std::uint64_t total = knobs.download_body_bytes > 0 ? std::min(*octets, knobs.download_body_bytes) : *octets;
    // At the default 8,000,000 bytes a second a slice is 80,000 bytes. The floor of 1 keeps a rate
    // under 100 from giving empty slices that never advance.
    const std::uint64_t slice = std::max<std::uint64_t>(1, knobs.download_bytes_per_second / 100);
    response.set_content_provider(static_cast<std::size_t>(total), "application/octet-stream",
                                  [this, total, slice](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (!provider_.pause(std::chrono::milliseconds(10))) return false;
                                    // The last slice is cut to what remains, so the body ends
                                    // exactly at total.
                                    const std::string bytes(std::min<std::uint64_t>(slice, total - offset), 'd');
                                    return sink.write(bytes.data(), bytes.size());
                                  });
  });
  provider_.route("POST", speed_path, [this](const httplib::Request& request, httplib::Response& response) {
    const auto knobs = this->knobs();
    {
      std::lock_guard lock(mutex_);
      upload_sizes_.push_back(request.body.size());
    }
    if (knobs.upload_answer_delay.count() > 0 && !provider_.pause(knobs.upload_answer_delay)) return;
    response.status = knobs.upload_status;
    response.set_content("{}", "application/json");
  });
}

void SpeedRoutes::set_knobs(SpeedKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = std::move(knobs);
}

SpeedKnobs SpeedRoutes::knobs() const {
  std::lock_guard lock(mutex_);
  return knobs_;
}

std::vector<std::size_t> SpeedRoutes::upload_sizes() const {
  std::lock_guard lock(mutex_);
  return upload_sizes_;
}

int SpeedRoutes::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

std::size_t SpeedRoutes::probe_connections() const {
  std::lock_guard lock(mutex_);
  return probe_ports_.size();
}

int SpeedRoutes::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

}  // namespace velmo::test
