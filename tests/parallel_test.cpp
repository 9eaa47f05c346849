// The threading unit: the thread count from the environment and the process's
// CPUs, and the parallel-for's chunks, threads and errors.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/parallel.h"
#include "testutil.h"

namespace {

using dctsuite::parallel_for;

// A want of 0 can mark a rejection because 0 is itself refused; the accepted range is 1 to 1024.
// Two of the inputs probe overflow: 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32 bits,
// and the twenty nines do not fit in 64 bits either.
TEST(Threads, ParsesWholeCountsAndRejectsEverythingElse) {
  const struct {
    const char *text;
    unsigned want;  // 0: rejected
  } cases[] = {{"1", 1},
               {"7", 7},
               {"1024", 1024},
               {"007", 7},
               {"0", 0},
               {"-3", 0},
               {"abc", 0},
               {"", 0},
               {"1025", 0},
               {"4294967297", 0},
               {"99999999999999999999", 0},
               {" 2", 0},
               {"2 ", 0},
               {"+2", 0},
               {"2x", 0},
               {"1.5", 0}};
  for (const auto &c : cases) {
    // A value that no case wants, so a rejected text that still wrote to the output would show.
    unsigned got = 12345;
    std::string error;
    const bool ok = dctsuite::parse_threads(c.text, &got, &error);
    EXPECT_EQ(ok, c.want != 0) << '"' << c.text << '"';
    if (ok) {
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      EXPECT_EQ(got, 12345u) << c.text;
      EXPECT_NE(error.find("DCTSUITE_THREADS"), std::string::npos) << error;
      // The message must quote the text as given; for the empty text this looks for two quotes
      // side by side.
      EXPECT_NE(error.find('"' + std::string(c.text) + '"'), std::string::npos) << error;
    }
  }
}

TEST(Threads, EnvironmentOverridesTheCpuCountAndBadValuesAreErrors) {
  // Taken before the variable is touched, so the value compared at the end cannot have been worked
  // out from the settings made below.
  const unsigned process_default = dctsuite::default_threads();
  testutil::ScopedEnv env("DCTSUITE_THREADS", nullptr);
  unsigned n = 0;
  // The result is an error text, and empty means success. Without a value in the variable the
  // count comes from available_cpus().
  EXPECT_EQ(dctsuite::threads_from_environment(&n), "");
  EXPECT_EQ(n, dctsuite::available_cpus());
  env.set("3");
  EXPECT_EQ(dctsuite::threads_from_environment(&n), "");
  EXPECT_EQ(n, 3u);
  env.set("0");
  EXPECT_NE(dctsuite::threads_from_environment(&n), "");
  // The library's default is worked out once per process: what the variable
  // says later changes nothing.
  EXPECT_EQ(dctsuite::default_threads(), process_default);
}

// The first CPU of a mask, alone.
cpu_set_t first_cpu(const cpu_set_t &all) {
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the lowest CPU present, which need not be CPU 0: a mask of 2 and 3 gives 2 alone. An
  // empty mask would give an empty result.
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) {
      CPU_SET(i, &one);
      break;
    }
  return one;
}

TEST(Threads, AvailableCpusFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned mask = static_cast<unsigned>(CPU_COUNT(&all));
  const unsigned cpus = dctsuite::available_cpus();
  // The mask is an upper bound and not the expected value, which leaves room for a count below it;
  // at least one CPU must be reported in any case.
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, mask);
  if (mask < 2) GTEST_SKIP() << "one CPU only";
  const cpu_set_t one = first_cpu(all);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Kept in a variable and compared later, so that the narrowed mask is in force for this one call
  // and the full mask is back before the check.
  const unsigned pinned = dctsuite::available_cpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

// A fake root holding /proc/self/{mountinfo,cgroup} and cgroup files.
struct FakeRoot {
  std::string dir;
  explicit FakeRoot(const std::string &name) : dir(testutil::scratch_dir(name)) {}
  // The path must start with a slash, as it is appended to dir directly. A failed ASSERT returns
  // from this helper alone, not from the test that called it.
  void file(const std::string &path, const std::string &text) const {
    const std::string full = dir + path;
    // Cuts the file name off to create the directories first: /sys/fs/cgroup/a/b/cpu.max needs
    // /sys/fs/cgroup/a/b under the root.
    ASSERT_EQ(std::system(("mkdir -p '" + full.substr(0, full.rfind('/')) + "'").c_str()), 0);
    testutil::write_file(full, text);
  }
};

// The fourth field is the part of the hierarchy that is mounted, here all of it, and the fifth is
// where it is mounted.
const char *const kMountV2 = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

// The wanted count is quota over period, rounded up, and 0 stands for no limit: 150000 / 100000 is
// 1.5 and gives 2. The smallest limit on the way up to the root wins, so 4 CPUs on the group
// itself and 0.5 on its parent give 1.
TEST(Threads, CgroupQuotasOfTheProcessAndItsAncestors) {
  const struct {
    const char *name, *mounts, *cgroup;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned want;
  } cases[] = {
      {"v2_none", kMountV2, "0::/a/b\n", {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}}, 0},
      {"v2_rounded_up",
       kMountV2,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "150000 100000\n"}},
       2},
      {"v2_ancestor_smaller",
       kMountV2,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       1},
      {"v2_container_root", kMountV2, "0::/\n", {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
      {"v1_cpu_cpuacct",
       "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
       "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       "4:memory:/x\n3:cpu,cpuacct:/x\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1_unlimited",
       "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "1:cpu:/\n",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      // The mount shows a subtree of the hierarchy: paths are taken below it.
      {"v1_mounted_subtree",
       "33 32 0:30 /docker/c1 /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "2:cpu:/docker/c1\n",
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2},
      {"no_cgroups", "", "", {}, 0},
  };
  for (const auto &c : cases) {
    // Each case has a root under its own name, so limit files written for one case are not found
    // by another.
    const FakeRoot root(std::string("cgroup_") + c.name);
    root.file("/proc/self/mountinfo", c.mounts);
    root.file("/proc/self/cgroup", c.cgroup);
    for (const auto &f : c.files) root.file(f.first, f.second);
    EXPECT_EQ(dctsuite::cgroup_cpu_quota(root.dir), c.want) << c.name;
  }
}

// Every index exactly once, in the documented chunks, whatever the counts
// and the least work per chunk.
TEST(ParallelFor, ChunksCoverTheRangeOnceInTheirFixedPlaces) {
  for (std::size_t n : {0, 1, 2, 5, 7, 1000, 1001}) {
    for (unsigned t : {0u, 1u, 2u, 3u, 7u, 64u}) {
      for (std::size_t least : {0, 1, 3, 400, 5000}) {
        // One counter per index, atomic because chunks on different threads may write at the same
        // time; a range handed out twice shows as 2, a gap as 0.
        std::vector<std::atomic<int>> hits(n);
        std::mutex m;
        std::vector<std::pair<std::size_t, std::size_t>> chunks;
        parallel_for(n, t, least, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) ++hits[i];
          std::lock_guard<std::mutex> lock(m);
          chunks.emplace_back(b, e);
        });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << n << " " << t << " " << i;
        // Works out the expected number of chunks: no more than threads or indices, with 0 threads
        // taken as 1, and none for an empty range.
        std::size_t used = n == 0 ? 0 : std::min<std::size_t>(t == 0 ? 1 : t, n);
        // The least size lowers the count further: 1000 indices on 7 threads with least 400 give
        // 1000 / 400 = 2 chunks of 500. With least 5000 the quotient is 0, and the maximum keeps
        // one chunk.
        if (least > 1 && used > 1) used = std::max<std::size_t>(1, std::min(used, n / least));
        ASSERT_EQ(chunks.size(), used) << n << " " << t << " " << least;
        EXPECT_EQ(dctsuite::chunk_count(n, t == 0 ? 1 : t, least), used);
        for (const auto &c : chunks) {
          EXPECT_LT(c.first, c.second);
          // A single chunk is exempt, since the whole range may be shorter than the least size.
          if (used > 1) {
            EXPECT_GE(c.second - c.first, least) << n << " " << t;
          }
          // Chunk i starts at i * n / used.
          bool found = false;
          // Chunks are recorded in the order they finish, so each start is searched for among all
          // the places. For 7 indices in 3 chunks the starts are 0, 2 and 4, and the last chunk
          // takes the extra index.
          for (std::size_t i = 0; i < used; ++i) found = found || c.first == i * n / used;
          EXPECT_TRUE(found) << n << " " << t << " " << c.first;
        }
      }
    }
  }
}

// Every job exactly once, however many threads take them and however long
// each takes; a failing job's error reaches the caller.
TEST(ParallelForEach, EveryJobOnceAndErrorsReachTheCaller) {
  for (std::size_t n : {0, 1, 5, 200}) {
    for (unsigned t : {0u, 1u, 2u, 7u, 300u}) {
      std::vector<std::atomic<int>> hits(n);
      dctsuite::parallel_for_each(n, t, [&](std::size_t k) {
        // Makes some jobs slower than others, so that the threads do not advance in step.
        if (k % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++hits[k];
      });
      for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(hits[k], 1) << n << " " << t << " " << k;
    }
  }
  EXPECT_THROW(dctsuite::parallel_for_each(50, 4,
                                           [](std::size_t k) {
                                             if (k == 17) throw std::runtime_error("17");
                                           }),
               std::runtime_error);
}

// Jobs of parallel_for_each may wait for one another (stages of a
// pipeline): they run side by side even when the process has one CPU.
TEST(ParallelForEach, JobsRunSideBySideOnOneCpu) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const cpu_set_t one = first_cpu(all);
  // Pid 0 means the calling thread, and threads started from it inherit its mask, so they share
  // the one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::mutex m;
  std::condition_variable cv;
  unsigned arrived = 0;
  std::atomic<unsigned> met{0};
  dctsuite::parallel_for_each(3, 3, [&](std::size_t) {
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other jobs in to be counted. If the jobs ran one
    // after another, the first would wait in vain; the time limit turns that hang into a failed
    // check.
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; })) ++met;
  });
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(met, 3u);
}

// Chunk 0 on the caller; the chunks on no more threads than the process's
// CPUs however many are asked for.
TEST(ParallelFor, ChunkZeroRunsOnTheCallerAndThreadsStayWithinTheCpus) {
  const std::thread::id me = std::this_thread::get_id();
  bool on_caller = false;
  parallel_for(10, 1,
               [&](std::size_t, std::size_t) { on_caller = std::this_thread::get_id() == me; });
  EXPECT_TRUE(on_caller);
  std::mutex m;
  std::vector<std::thread::id> ids;
  std::thread::id first;
  // As many chunks as indices, so each chunk holds one index and 300 ids are recorded however few
  // threads do the work.
  parallel_for(300, 300, [&](std::size_t b, std::size_t) {
    std::lock_guard<std::mutex> lock(m);
    ids.push_back(std::this_thread::get_id());
    if (b == 0) first = ids.back();
  });
  ASSERT_EQ(ids.size(), 300u);
  EXPECT_EQ(first, me);
  // std::unique drops only neighbouring duplicates, so the ids must be sorted before the distinct
  // ones are counted.
  std::sort(ids.begin(), ids.end());
  const auto distinct = static_cast<unsigned>(std::unique(ids.begin(), ids.end()) - ids.begin());
  EXPECT_LE(distinct, dctsuite::process_cpus());
}

// The caller's job and the helpers run side by side (each waits here until
// all have arrived, which only threads of their own can do), the caller's on
// the calling thread.
TEST(RunWithHelpers, TheCallersJobAndEachHelperRunSideBySide) {
  for (unsigned helpers : {0u, 1u, 5u}) {
    const std::thread::id me = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable arrived;
    unsigned count = 0;
    std::vector<std::thread::id> ids;
    // Returns true once the caller and all the helpers have arrived, and false if that takes over
    // 20 seconds. With no helpers the caller's own arrival is enough.
    const auto meet = [&] {
      std::unique_lock<std::mutex> lock(m);
      ids.push_back(std::this_thread::get_id());
      ++count;
      arrived.notify_all();
      return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return count == helpers + 1; });
    };
    bool caller_met = false, caller_here = false;
    // Atomic because several helpers add to it at once; the two flags above are written by the
    // caller's job alone.
    std::atomic<unsigned> helpers_met{0};
    dctsuite::run_with_helpers(
        helpers,
        [&] {
          caller_here = std::this_thread::get_id() == me;
          caller_met = meet();
        },
        [&](std::size_t) { helpers_met += meet() ? 1 : 0; });
    EXPECT_TRUE(caller_here) << helpers;
    EXPECT_TRUE(caller_met) << helpers;
    EXPECT_EQ(helpers_met, helpers);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << helpers;
  }
  // A helper's error reaches the caller after everything ran.
  std::atomic<int> ran{0};
  EXPECT_THROW(dctsuite::run_with_helpers(
                   3, [&] { ++ran; },
                   [&](std::size_t k) {
                     // Counted before the throw, so the total is still 4: the caller's job and
                     // three helpers.
                     ++ran;
                     if (k == 1) throw std::runtime_error("helper");
                   }),
               std::runtime_error);
  EXPECT_EQ(ran, 4);
}

TEST(BackgroundJob, RunsApartUntilWaitedFor) {
  // Declared outside the inner block because the job uses them by reference and they must outlive
  // it.
  std::mutex m;
  std::condition_variable cv;
  bool released = false, done = false;
  std::thread::id ran_on;
  {
    dctsuite::BackgroundJob job;
    ASSERT_TRUE(job.start([&] {
      std::unique_lock<std::mutex> lock(m);
      ran_on = std::this_thread::get_id();
      cv.wait(lock, [&] { return released; });
      done = true;
    }));
    // The job waits for this thread: it cannot be running on it.
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    // No wake-up can be lost: a job that reaches its wait after this call finds released already
    // set and does not block.
    cv.notify_all();
    job.wait();
    // Read without the mutex, which is sound only because wait() has returned and the job has
    // ended.
    EXPECT_TRUE(done);
    EXPECT_NE(ran_on, std::this_thread::get_id());
    job.wait();  // a second wait returns at once
  }
  dctsuite::BackgroundJob never_started;  // destroyed without a job
}

TEST(ParallelFor, TheLowestFailingChunksErrorReachesTheCallerAfterEveryChunkRan) {
  std::atomic<int> ran{0};
  try {
    // Eight indices in eight chunks make b the chunk's number. Chunks 3 and 5 both throw, and the
    // error of 3 must win whichever is thrown first in time.
    parallel_for(8, 8, [&](std::size_t b, std::size_t) {
      ++ran;
      if (b == 5) throw std::runtime_error("five");
      if (b == 3) throw std::runtime_error("three");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "three");
  }
  EXPECT_EQ(ran, 8);
  // The caller must receive the exception with its own type, not one wrapped in a general error.
  EXPECT_THROW(parallel_for(4, 4,
                            [](std::size_t b, std::size_t) {
                              if (b == 2) throw std::bad_alloc();
                            }),
               std::bad_alloc);
  // The caller's own chunk fails too.
  EXPECT_THROW(parallel_for(3, 3,
                            [](std::size_t b, std::size_t) {
                              if (b == 0) throw std::logic_error("zero");
                            }),
               std::logic_error);
}

}  // namespace
