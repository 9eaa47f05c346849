/*
 * Formats and draws a progress line that is rewritten in place. The clock starts when a Progress
 * is built, update draws from then on as its time limits allow, and finish wipes what was drawn.
 */
#include "dctsuite/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace dctsuite {

namespace {

// Runs shorter than this never show a bar.
constexpr double kDelay = 1.0;
constexpr double kRedraw = 0.1;

}  // namespace

// Negative times count as zero. Rounding comes before the split, so 3599.6 gives "1:00:00", and 75
// gives "1:15".
std::string format_duration(double seconds) {
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string format_progress(double fraction, double elapsed_seconds, unsigned width) {
  fraction = std::min(1.0, std::max(0.0, std::isfinite(fraction) ? fraction : 0.0));
  // Rounding down keeps 100% for a fraction that has reached 1.
  const int percent = static_cast<int>(std::floor(fraction * 100.0));
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", percent);
  // At 0.45 after 12 seconds, 12 * 0.55 / 0.45 is about 14.7, shown as "0:15".
  const std::string left =
      fraction > 0.0 ? format_duration(elapsed_seconds * (1.0 - fraction) / fraction) : "--:--";
  const std::string tail = std::string(" ") + pct + "  " + format_duration(elapsed_seconds) +
                           " elapsed  " + left + " left";
  // The bar takes what the text leaves, between its brackets.
  const long room = static_cast<long>(width) - static_cast<long>(tail.size()) - 2;
  if (room < 4) return tail.substr(tail.find_first_not_of(' '));
  const long filled = static_cast<long>(std::floor(fraction * room));
  return "[" + std::string(filled, '#') + std::string(room - filled, ' ') + "]" + tail;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(bool enabled, std::FILE *out)
    : enabled_(enabled), out_(out), start_(Clock::now()), last_(start_) {}

// A run that ends by an exception wipes its bar too.
Progress::~Progress() { finish(); }

void Progress::update(double fraction) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < kDelay || std::chrono::duration<double>(now - last_).count() < kRedraw) return;
  last_ = now;
  std::fprintf(out_, "\r%s", format_progress(fraction, elapsed).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Progress::finish() {
  // With nothing drawn nothing is written, so a second call is harmless. The 60 spaces below match
  // format_progress's default width.
  if (!drawn_) return;
  // Spaces over the bar, then back to the line's start.
  std::fprintf(out_, "\r%60s\r", "");
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace dctsuite
