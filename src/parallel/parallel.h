// Threads of the suite: how many to use, and the only places threads start.
//
// Thread count. Programs call threads_from_environment() once at start: it
// honours DCTSUITE_THREADS (a whole number from 1 to kMaxThreads) and returns
// an error message for any other value, which the program prints before
// ending with status 1. Without the variable the count is available_cpus().
// Library callers pass an explicit count (e.g. DCTdenoising_threads) or use
// default_threads(), which is what the plain entry points do: the variable
// when it is valid, otherwise available_cpus(), worked out once per process.
//
// parallel_for splits [0, n) into the same contiguous chunks for a given
// thread count and amount of work, so a body whose result does not depend on
// how the range is cut gives the same bits for every count. The chunks run on
// no more threads than the process has CPUs: a thread beyond them only adds
// its start and its share of the switching, so no chunk may wait for
// another. Jobs that must run side by side (one waits for another) go
// through run_with_helpers, and a job that outlives the call through
// BackgroundJob. Nothing here keeps state between
// calls beyond the counts worked out once.
#ifndef DCTSUITE_PARALLEL_H
#define DCTSUITE_PARALLEL_H

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace dctsuite {

constexpr unsigned kMaxThreads = 1024;

// CPUs this process may run on: its affinity mask, reduced by any cgroup CPU
// quota (v2 cpu.max or v1 cfs quota) of its own cgroup or an ancestor. At
// least 1.
unsigned available_cpus();

// The CPU quota part of it: the smallest quota, rounded up to whole CPUs, of
// the process's cgroups and their ancestors, or 0 when there is none. root
// prefixes every path read (/proc/self/mountinfo, /proc/self/cgroup and the
// mount points): "" reads the real ones.
unsigned cgroup_cpu_quota(const std::string &root);

// Parses a DCTSUITE_THREADS value: true and *threads set, or false and *error
// set to a one-line message (no trailing newline).
bool parse_threads(const char *text, unsigned *threads, std::string *error);

// The thread count for a program: DCTSUITE_THREADS when set, else
// available_cpus(). Returns "" on success, else the message to print.
std::string threads_from_environment(unsigned *threads);

// DCTSUITE_THREADS when set and valid, else available_cpus(), as found at
// the first call: the process's default, the same at every later call.
unsigned default_threads();

// available_cpus() as found at the first call: how many threads the chunks
// of parallel_for and the jobs of parallel_for_each are spread over at most.
unsigned process_cpus();

// Samples of an element-wise pass (a few operations on each) that make a
// chunk worth a thread of its own: starting and joining one costs tens of
// microseconds, hundreds on a busy machine, about what such a pass spends
// on this many samples.
constexpr std::size_t kMinSamplesPerChunk = std::size_t{1} << 16;

// The least rows of row_samples samples each for such a chunk (at least 1).
constexpr std::size_t min_rows_per_chunk(std::size_t row_samples) {
  return row_samples == 0 || row_samples >= kMinSamplesPerChunk
             ? 1
             : (kMinSamplesPerChunk + row_samples - 1) / row_samples;
}

// Chunks for n items on at most `threads` threads with at least
// min_per_chunk items each (0 counts as 1): from 1 to min(threads, n), and 0
// for n = 0.
std::size_t chunk_count(std::size_t n, unsigned threads, std::size_t min_per_chunk);

// Calls body(begin, end) on chunk_count(n, threads, min_per_chunk) = t
// contiguous chunks covering [0, n); chunk i of t is [i * n / t,
// (i + 1) * n / t). The chunks are spread over min(t, process_cpus())
// threads, the calling thread running chunk 0 and the others with it; with
// one chunk no thread is started. min_per_chunk is the work below which
// another thread costs more than it saves, in the body's own items. Every
// chunk runs even when another throws; then the exception of the
// lowest-numbered failing chunk is rethrown (a std::bad_alloc included). If
// a thread cannot be started its chunks run on the calling thread.
void parallel_for(std::size_t n, unsigned threads, std::size_t min_per_chunk,
                  const std::function<void(std::size_t begin, std::size_t end)> &body);
// The same with chunks of any size.
inline void parallel_for(std::size_t n, unsigned threads,
                         const std::function<void(std::size_t begin, std::size_t end)> &body) {
  parallel_for(n, threads, 1, body);
}

// Calls body(k) for every k in [0, n) on min(n, threads) threads side by
// side (the calling thread one of them), each taking the next k when done
// with its last: for jobs of uneven cost whose results do not depend on the
// thread that runs them. A body that throws ends its thread's loop (the
// others go on) and its exception reaches the caller as in parallel_for.
void parallel_for_each(std::size_t n, unsigned threads,
                       const std::function<void(std::size_t k)> &body);

// Runs on_caller() on the calling thread while helper(k), k in [0,
// helpers), each run on a thread of their own, and returns when all have
// ended: for jobs that work side by side, such as a producer and the
// threads that prepare its input. A helper whose thread cannot be started
// runs on the calling thread before on_caller(), so on_caller() must not
// wait for a helper to make progress. Errors as in parallel_for, those of
// the helpers (in order) before that of on_caller().
void run_with_helpers(unsigned helpers, const std::function<void()> &on_caller,
                      const std::function<void(std::size_t k)> &helper);

// A job run on a thread of its own from start() until wait(), while the
// caller goes on: a job that outlives the call that starts it. The job must
// not throw. The destructor waits.
class BackgroundJob {
 public:
  BackgroundJob() = default;
  BackgroundJob(const BackgroundJob &) = delete;
  BackgroundJob &operator=(const BackgroundJob &) = delete;
  ~BackgroundJob() { wait(); }

  // Starts job on its thread (one job per object); false when no thread
  // could be started, and the job is then the caller's to run.
  bool start(std::function<void()> job);
  // Returns once the started job has ended (at once when none was started).
  void wait();

 private:
  std::thread thread_;
};

}  // namespace dctsuite

#endif  // DCTSUITE_PARALLEL_H
