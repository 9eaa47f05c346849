#include "tarnel/ordered_jobs.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "parallel/parallel.h"

namespace tarnel {

void run_ordered(const OrderedJobs &jobs, unsigned threads) {
  std::mutex mutex;
  std::condition_variable slot_freed;
  std::size_t next = 0, merged = 0;
  bool merging = false;
  std::exception_ptr failure;
  std::vector<char> done(jobs.count, 0);

  // The thread that finds the next unmerged job done merges, outside the
  // lock, every done job in order; a job finished meanwhile is seen by its
  // check under the lock.
  const auto finish = [&](std::size_t k, std::unique_lock<std::mutex> &lock) {
    done[k] = 1;
    if (merging) return;
    merging = true;
    while (!failure && merged < jobs.count && done[merged]) {
      const std::size_t j = merged;
      lock.unlock();
      try {
        jobs.merge(j, j % jobs.slots);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        break;
      }
      lock.lock();
      merged++;
      slot_freed.notify_all();
    }
    merging = false;
    slot_freed.notify_all();
  };

  // Workers past the CPUs or the jobs would only wait for a slot or the lock.
  const unsigned workers = static_cast<unsigned>(std::max<std::size_t>(
      1, std::min<std::size_t>({threads, dctsuite::process_cpus(), jobs.count})));
  const auto work = [&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      if (failure || next == jobs.count) break;
      const std::size_t k = next++;
      // Slot k % slots is free once job k - slots is merged.
      slot_freed.wait(lock, [&] { return failure || k < merged + jobs.slots; });
      if (failure) break;
      lock.unlock();
      try {
        jobs.run(k, k % jobs.slots);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        slot_freed.notify_all();
        break;
      }
      lock.lock();
      finish(k, lock);
    }
  };
  dctsuite::run_with_helpers(workers - 1, work, [&](std::size_t) { work(); });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnel
