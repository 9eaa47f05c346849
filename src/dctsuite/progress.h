// A one-line progress bar on standard error, for runs long enough to want
// one: it appears after about a second, only where a person watches (a
// terminal), and is wiped when the run ends.
#ifndef DCTSUITE_PROGRESS_H
#define DCTSUITE_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

namespace dctsuite {

// "[#########           ]  45%  0:12 elapsed  0:15 left" in `width`
// columns at most; the time left is guessed from the pace so far and shown
// as "--:--" before any progress.
std::string format_progress(double fraction, double elapsed_seconds, unsigned width = 60);

// m:ss, or h:mm:ss from an hour.
std::string format_duration(double seconds);

class Progress {
 public:
  // Draws on `out` only when `enabled` (the caller decides: a terminal and
  // not --quiet).
  explicit Progress(bool enabled, std::FILE *out = stderr);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // The share of the work done, 0..1; redraws at most ten times a second.
  void update(double fraction);
  // Wipes the bar (before the run's own report).
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  std::FILE *out_;
  Clock::time_point start_, last_;
  bool drawn_ = false;
};

// Whether standard error is a terminal.
bool stderr_is_terminal();

}  // namespace dctsuite

#endif  // DCTSUITE_PROGRESS_H
