// How busy the bench's own processors were with other work while one measure ran: the
// processors' time, less what the bench and the programs it started used meanwhile; and how
// busy the machine's other processors were. A figure that depends on the machine (a delay,
// a ratio to a baseline) means something only when the machine was quiet.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "process_tree.h"

namespace velmo::bench {

// Other work's share of the bench's processors above which a measure no longer tells the
// program's own cost.
inline constexpr double kQuietShare = 0.10;
// The same for the machine's other processors: work there shares the memory, the disk and
// the host's cores with the measure, and moved the ratios by a third when other whole runs
// kept them busy, while the bench's own processors looked quiet.
inline constexpr double kQuietRestShare = 0.50;

class LoadWatch {
 public:
  LoadWatch()
      : from_(sample_processors()),
        rest_from_(sample_processors(ProcessorSet::Others)),
        own_from_(sample_tree(getpid())) {}

  struct Reading {
    double share = 0;  // other work's share of the processors since the watch began, 0 to 1
    int processors = 0;
    // The machine's other processors' busy share, when the bench may not run on all of them.
    std::optional<double> rest_share;
    int rest_processors = 0;
    bool quiet = false;
  };
  // None when /proc cannot tell.
  std::optional<Reading> read() const {
    const auto to = sample_processors();
    const auto own_to = sample_tree(getpid());
    if (!from_ || !to || !own_from_ || !own_to) return std::nullopt;
    Reading reading;
    reading.share = others_share(*from_, *to, cpu_used(*own_from_, *own_to).seconds);
    reading.processors = to->processors;
    reading.quiet = reading.share <= kQuietShare;
    if (const auto rest_to = sample_processors(ProcessorSet::Others); rest_from_ && rest_to) {
      reading.rest_share = others_share(*rest_from_, *rest_to, 0);
      reading.rest_processors = rest_to->processors;
      reading.quiet = reading.quiet && *reading.rest_share <= kQuietRestShare;
    }
    return reading;
  }

  // "other work used 3 % of the bench's 2 processors[ and 80 % of the machine's 6 others]".
  static std::string said(const Reading& load) {
    std::string text =
        "other work used " + percent(load.share) + " of the bench's " + std::to_string(load.processors) + " processors";
    if (load.rest_share) {
      text +=
          " and " + percent(*load.rest_share) + " of the machine's " + std::to_string(load.rest_processors) + " others";
    }
    return text;
  }

 private:
  static std::string percent(double share) { return std::to_string(static_cast<int>(share * 100 + 0.5)) + " %"; }

  std::optional<ProcessorTimes> from_;
  std::optional<ProcessorTimes> rest_from_;
  std::optional<TreeSample> own_from_;
};

}  // namespace velmo::bench
