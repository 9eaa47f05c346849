/*
 * Works out how many CPUs the process may use and spreads work over threads. The count is the
 * smaller of the affinity mask and the tightest cgroup quota, capped at kMaxThreads;
 * function-local statics then hold it, so later calls skip the /proc reads. Both parallel loops
 * size themselves with chunk_count and go through run_workers to run_with_helpers, which starts
 * the threads, runs a share on the caller and joins them. Exceptions wait in slots while threads
 * run and are rethrown after the joins. BackgroundJob stands apart, owning one thread between
 * start() and wait().
 */
#include "parallel/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace dctsuite {
namespace {

unsigned affinity_cpus() {
  // Masks grow until the kernel's fits (machines with more than 1024 CPUs).
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // CPU_FREE may change errno, so its value is taken first.
    const int saved = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    // EINVAL means the mask was too small for the kernel, so the next size is tried; another error
    // goes to the fallback.
    if (saved != EINVAL) break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1u;
}

std::string read_first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// CPUs allowed by quota / period, rounded up; 0 when unlimited or unreadable.
unsigned quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // A quota of 150000 in a period of 100000 gives 249999 / 100000 = 2 CPUs. The cap is tested
  // before the narrowing cast.
  const long long cpus = (quota + period - 1) / period;
  return cpus > static_cast<long long>(kMaxThreads) ? kMaxThreads : static_cast<unsigned>(cpus);
}

unsigned v2_limit(const std::string &dir) {
  std::istringstream s(read_first_line(dir + "/cpu.max"));
  std::string quota;
  long long period = 0;
  // An unreadable file gives an empty line, so the extraction fails and counts as no limit.
  if (!(s >> quota >> period) || quota == "max") return 0;
  return quota_cpus(std::atoll(quota.c_str()), period);
}

unsigned v1_limit(const std::string &dir) {
  const std::string q = read_first_line(dir + "/cpu.cfs_quota_us");
  const std::string p = read_first_line(dir + "/cpu.cfs_period_us");
  if (q.empty() || p.empty()) return 0;
  // v1 writes -1 for an unlimited quota, which quota_cpus turns into 0.
  return quota_cpus(std::atoll(q.c_str()), std::atoll(p.c_str()));
}

// mount_root is the part of the hierarchy visible at mount_point, which already carries the
// caller's root prefix.
struct Hierarchy {
  bool v2 = false;
  std::string mount_point, mount_root;
};

// Where the cgroup hierarchies that hold CPU quotas are mounted.
std::vector<Hierarchy> cpu_hierarchies(const std::string &root) {
  std::vector<Hierarchy> found;
  std::ifstream in(root + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of fields before the dash varies, so the line is cut there and each half read
    // from its start.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
    std::string id, parent, dev, subtree, point, fstype, source, options;
    if (!(head >> id >> parent >> dev >> subtree >> point) ||
        !(tail >> fstype >> source >> options))
      continue;
    Hierarchy h;
    h.mount_point = root + point;
    h.mount_root = subtree;
    if (fstype == "cgroup2") {
      h.v2 = true;
    } else if (fstype == "cgroup") {
      std::istringstream opts(options);
      std::string opt;
      // Whole names are compared, so "cpuset" or "cpuacct" does not pass for "cpu".
      bool cpu = false;
      while (std::getline(opts, opt, ',')) cpu = cpu || opt == "cpu";
      if (!cpu) continue;
    } else {
      continue;
    }
    found.push_back(h);
  }
  return found;
}

}  // namespace

unsigned cgroup_cpu_quota(const std::string &root) {
  unsigned best = 0;
  const std::vector<Hierarchy> mounts = cpu_hierarchies(root);
  std::ifstream in(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2) {
      std::istringstream c(controllers);
      std::string name;
      bool cpu = false;
      while (std::getline(c, name, ',')) cpu = cpu || name == "cpu";
      if (!cpu) continue;
    }
    for (const Hierarchy &h : mounts) {
      if (h.v2 != v2) continue;
      // The path is relative to the hierarchy's root; the mount may show a
      // subtree of it (containers).
      std::string rel = path;
      // With mount_root "/docker/abc", the path "/docker/abc/job" becomes "/job". A path that does
      // not match is cleared, which leaves just the mount point to read.
      if (h.mount_root != "/") {
        if (rel.compare(0, h.mount_root.size(), h.mount_root) == 0)
          rel = rel.substr(h.mount_root.size());
        else
          rel.clear();
      }
      while (!rel.empty() && rel.back() == '/') rel.pop_back();
      // An ancestor's quota binds too: "/a/b" is read, then "/a", then "" for the mount point
      // itself, which ends the loop.
      for (;;) {
        const std::string dir = h.mount_point + rel;
        const unsigned limit = v2 ? v2_limit(dir) : v1_limit(dir);
        if (limit > 0 && (best == 0 || limit < best)) best = limit;
        if (rel.empty()) break;
        rel.erase(rel.rfind('/'));
      }
    }
  }
  return best;
}

unsigned available_cpus() {
  unsigned cpus = affinity_cpus();
  const unsigned quota = cgroup_cpu_quota("");
  if (quota > 0 && quota < cpus) cpus = quota;
  if (cpus > kMaxThreads) cpus = kMaxThreads;
  return cpus;
}

bool parse_threads(const char *text, unsigned *threads, std::string *error) {
  const std::string s = text == nullptr ? "" : text;
  bool ok = !s.empty() && s.size() <= 5;
  unsigned long value = 0;
  // Longer texts have already failed, so an accepted value is at most 99999 and cannot have
  // wrapped. "01024" passes, "0" fails the range test.
  for (char ch : s) {
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (ok && value >= 1 && value <= kMaxThreads) {
    *threads = static_cast<unsigned>(value);
    return true;
  }
  *error = "DCTSUITE_THREADS must be a whole number of threads from 1 to " +
           std::to_string(kMaxThreads) + ", not \"" + s + "\"";
  return false;
}

std::string threads_from_environment(unsigned *threads) {
  const char *text = std::getenv("DCTSUITE_THREADS");
  // Set but empty differs from unset: parse_threads refuses it.
  if (text == nullptr) {
    *threads = available_cpus();
    return "";
  }
  std::string error;
  return parse_threads(text, threads, &error) ? "" : error;
}

unsigned default_threads() {
  static const unsigned threads = [] {
    unsigned t = 1;
    return threads_from_environment(&t).empty() ? t : process_cpus();
  }();
  return threads;
}

unsigned process_cpus() {
  static const unsigned cpus = available_cpus();
  return cpus;
}

std::size_t chunk_count(std::size_t n, unsigned threads, std::size_t min_per_chunk) {
  if (n == 0) return 0;
  // For n = 200000, 8 threads and a minimum of 65536, by_work is 3 and so is the result. Fewer
  // items than the minimum still make one chunk.
  const std::size_t by_work = n / std::max<std::size_t>(min_per_chunk, 1);
  return std::max<std::size_t>(1, std::min<std::size_t>({threads, n, by_work}));
}

namespace {

void rethrow_first(const std::vector<std::exception_ptr> &errors) {
  for (const std::exception_ptr &e : errors)
    if (e) std::rethrow_exception(e);
}

// worker(j) for j in [0, w), worker 0 on the calling thread.
void run_workers(std::size_t w, const std::function<void(std::size_t j)> &worker) {
  // w must be at least 1, or w - 1 wraps; both callers return early on zero chunks.
  run_with_helpers(
      static_cast<unsigned>(w - 1), [&] { worker(0); }, [&](std::size_t k) { worker(k + 1); });
}

}  // namespace

void run_with_helpers(unsigned helpers, const std::function<void()> &on_caller,
                      const std::function<void(std::size_t k)> &helper) {
  // One slot per job, written by whoever runs that job and read after the joins, so no lock is
  // needed.
  std::vector<std::exception_ptr> errors(std::size_t{helpers} + 1);
  const auto guarded = [&errors](std::size_t slot, const std::function<void()> &job) {
    try {
      job();
    } catch (...) {
      errors[slot] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < helpers; ++k) {
    // k is captured by value because the loop moves on while the thread runs; helper outlives the
    // joins and can be a reference.
    const auto job = [&helper, k] { helper(k); };
    try {
      threads.emplace_back(guarded, k, job);
    } catch (...) {
      // No thread or no memory for one (std::system_error, bad_alloc).
      guarded(k, job);
    }
  }
  // Guarded as well: an exception leaving here would destroy joinable threads, which terminates
  // the process. The last slot puts the caller's error after the helpers'.
  guarded(helpers, on_caller);
  for (std::thread &t : threads) t.join();
  rethrow_first(errors);
}

void parallel_for(std::size_t n, unsigned threads, std::size_t min_per_chunk,
                  const std::function<void(std::size_t begin, std::size_t end)> &body) {
  const std::size_t t = chunk_count(n, threads == 0 ? 1 : threads, min_per_chunk);
  if (t == 0) return;
  if (t == 1) {
    body(0, n);
    return;
  }
  // floor(n * i / t) without forming n * i.
  auto bound = [n, t](std::size_t i) { return n / t * i + n % t * i / t; };
  // Indexed by chunk, not by worker, so the rethrown error does not depend on how many threads
  // ran.
  std::vector<std::exception_ptr> errors(t);
  // Worker j runs chunks j, j + w, j + 2w, ...: the chunks, and so the
  // arithmetic, are those of t however many threads run them.
  const std::size_t w = std::min<std::size_t>(t, process_cpus());
  run_workers(w, [&](std::size_t j) {
    for (std::size_t i = j; i < t; i += w) {
      try {
        // For n = 10 and t = 4 the bounds are 0, 2, 5, 7, 10: neighbours share a bound, so the
        // chunks leave no gap or overlap.
        body(bound(i), bound(i + 1));
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  });
  rethrow_first(errors);
}

void parallel_for_each(std::size_t n, unsigned threads,
                       const std::function<void(std::size_t k)> &body) {
  // Not bounded by the CPUs: callers may have jobs wait for one another.
  const std::size_t t = chunk_count(n, threads == 0 ? 1 : threads, 1);
  if (t == 0) return;
  std::atomic<std::size_t> next{0};
  run_workers(t, [&](std::size_t) {
    // The atomic increment hands out each k once; next may end up past n, by one per worker that
    // finishes its loop. A throw from body is caught by run_with_helpers.
    for (std::size_t k; (k = next++) < n;) body(k);
  });
}

bool BackgroundJob::start(std::function<void()> job) {
  try {
    // Assigning over a thread that is still joinable terminates the process, so a running job must
    // be waited for first.
    thread_ = std::thread(std::move(job));
    return true;
  } catch (...) {
    // No thread or no memory for one (std::system_error, bad_alloc).
    return false;
  }
}

void BackgroundJob::wait() {
  // join() on a thread never started or already joined would throw; the test lets the destructor
  // follow an explicit wait().
  if (thread_.joinable()) thread_.join();
}

}  // namespace dctsuite
