// Jobs whose results must be merged in a fixed order, run on threads that
// take the next job when free: the bands of a stage, whose sums are added
// into the image band after band so that its bits do not depend on the
// thread count, with buffers bounded by a number of slots.
#ifndef TARNEL_ORDERED_JOBS_H
#define TARNEL_ORDERED_JOBS_H

#include <cstddef>
#include <functional>

namespace tarnel {

struct OrderedJobs {
  std::size_t count = 0;  // jobs k = 0 .. count - 1
  std::size_t slots = 1;  // buffers; job k owns slot k % slots until merged
  // Fills slot `slot` with job k's result (on any thread, jobs side by side).
  std::function<void(std::size_t k, std::size_t slot)> run;
  // Merges job k's result, for k in increasing order, one call at a time.
  std::function<void(std::size_t k, std::size_t slot)> merge;
};

// Runs the jobs on up to `threads` threads (none started for 1). Every job
// is merged before this returns; when a job throws, the rest are abandoned
// and the first exception is rethrown once every thread has stopped.
void run_ordered(const OrderedJobs &jobs, unsigned threads);

}  // namespace tarnel

#endif  // TARNEL_ORDERED_JOBS_H
