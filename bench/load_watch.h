// How busy the bench's own processors were with other work while one measure ran: the
// processors' time, less what the bench and the programs it started used meanwhile. A
// figure that depends on the machine (a delay, a ratio to a baseline) means something only
// when the machine was quiet.
#pragma once

#include <unistd.h>

#include <optional>

#include "process_tree.h"

namespace velmo::bench {

// Other work's share of the bench's processors above which a measure no longer tells the
// program's own cost.
inline constexpr double kQuietShare = 0.10;

class LoadWatch {
 public:
  LoadWatch() : from_(sample_processors()), own_from_(sample_tree(getpid())) {}

  struct Reading {
    double share = 0;  // other work's share of the processors since the watch began, 0 to 1
    int processors = 0;
    bool quiet = false;
  };
  // None when /proc cannot tell.
  std::optional<Reading> read() const {
    const auto to = sample_processors();
    const auto own_to = sample_tree(getpid());
    if (!from_ || !to || !own_from_ || !own_to) return std::nullopt;
    const double share = others_share(*from_, *to, cpu_used(*own_from_, *own_to).seconds);
    return Reading{share, to->processors, share <= kQuietShare};
  }

 private:
  std::optional<ProcessorTimes> from_;
  std::optional<TreeSample> own_from_;
};

}  // namespace velmo::bench
