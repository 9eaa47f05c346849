// The ordered job runner under the two-stage denoiser's bands: merges in
// job order, slots never shared by two jobs at once, and a failing job
// reported without hanging the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tarnel/ordered_jobs.h"

namespace {

using tarnel::OrderedJobs;

TEST(TarnelOrderedJobs, MergesInOrderWithinTheSlots) {
  for (unsigned threads : {1u, 2u, 3u, 7u}) {
    const std::size_t n = 40, slots = threads + 1;
    std::vector<std::atomic<int>> in_use(slots);
    std::vector<int> result(slots, -1);
    std::vector<std::size_t> merged;
    bool shared = false;
    OrderedJobs jobs;
    jobs.count = n;
    jobs.slots = slots;
    jobs.run = [&](std::size_t k, std::size_t slot) {
      if (in_use[slot]++ != 0) shared = true;
      // Uneven durations, so that later jobs often finish first.
      std::this_thread::sleep_for(std::chrono::microseconds(k % 3 == 0 ? 2000 : 100));
      result[slot] = (int)k;
    };
    jobs.merge = [&](std::size_t k, std::size_t slot) {
      if (result[slot] != (int)k) shared = true;
      merged.push_back(k);
      in_use[slot]--;
    };
    tarnel::run_ordered(jobs, threads);
    EXPECT_FALSE(shared) << threads << " threads";
    ASSERT_EQ(merged.size(), n);
    for (std::size_t k = 0; k < n; k++) EXPECT_EQ(merged[k], k);
  }
}

TEST(TarnelOrderedJobs, FailingJobIsRethrown) {
  for (unsigned threads : {1u, 4u}) {
    std::atomic<int> merges{0};
    OrderedJobs jobs;
    jobs.count = 30;
    jobs.slots = 2;
    jobs.run = [](std::size_t k, std::size_t) {
      if (k == 5) throw std::runtime_error("job 5");
    };
    jobs.merge = [&](std::size_t, std::size_t) { merges++; };
    EXPECT_THROW(tarnel::run_ordered(jobs, threads), std::runtime_error);
    EXPECT_LE(merges.load(), 5);
  }
}

}  // namespace
