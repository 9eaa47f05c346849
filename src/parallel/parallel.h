// Threads of the suite: how many to use and a deterministic parallel-for.
//
// Thread count. Programs call threads_from_environment() once at start: it
// honours DCTSUITE_THREADS (a whole number from 1 to kMaxThreads) and returns
// an error message for any other value, which the program prints before
// ending with status 1. Without the variable the count is available_cpus().
// Library callers pass an explicit count (e.g. DCTdenoising_threads) or use
// default_threads(), which is what the plain entry points do: the variable
// when it is valid, otherwise available_cpus().
//
// parallel_for splits [0, n) into the same contiguous chunks for a given
// thread count, so a body whose result does not depend on how the range is cut
// gives the same bits for every count. Nothing here keeps state between calls.
#ifndef DCTSUITE_PARALLEL_H
#define DCTSUITE_PARALLEL_H

#include <cstddef>
#include <functional>
#include <string>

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

// DCTSUITE_THREADS when set and valid, else available_cpus().
unsigned default_threads();

// Calls body(begin, end) on at most `threads` contiguous chunks covering
// [0, n), in parallel; the calling thread runs the first chunk itself, and
// with one chunk no thread is started. Chunk i of t is
// [i * n / t, (i + 1) * n / t). Every chunk runs even when another throws;
// then the exception of the lowest-numbered failing chunk is rethrown (a
// std::bad_alloc included). If a thread cannot be started its chunk runs on
// the calling thread.
void parallel_for(std::size_t n, unsigned threads,
                  const std::function<void(std::size_t begin, std::size_t end)> &body);

// Calls body(k) for every k in [0, n) on at most `threads` threads, each
// taking the next k when done with its last: for jobs of uneven cost whose
// results do not depend on the thread that runs them. A body that throws
// ends its thread's loop (the others go on) and its exception reaches the
// caller as in parallel_for.
void parallel_for_each(std::size_t n, unsigned threads,
                       const std::function<void(std::size_t k)> &body);

}  // namespace dctsuite

#endif  // DCTSUITE_PARALLEL_H
