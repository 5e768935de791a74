// Progress on standard error; see progress.h.
#include "progress.h"

#include <cstdio>
#include <utility>

#include "output.h"
#include "sys.h"

namespace taskhist {
namespace {

constexpr double kQuietSeconds = 1.0;   // no line before the work has run this long
constexpr double kRedrawSeconds = 0.25;
constexpr uint32_t kClockEvery = 256;   // updates between looks at the clock

}  // namespace

Progress::Progress(std::string what, std::string unit)
    : what_(std::move(what)), unit_(std::move(unit)), enabled_(stderr_is_terminal()) {
  if (!enabled_) return;
  start_ = seconds_now();
  next_ = start_ + kQuietSeconds;
}

void Progress::update(uint64_t count, double fraction) {
  // The clock is read on calls 256, 512 and so on, which keeps update cheap in tight loops; work
  // with fewer than 256 updates never shows a line.
  if (!enabled_ || ++calls_ % kClockEvery != 0) return;
  double now = seconds_now();
  if (now < next_) return;
  next_ = now + kRedrawSeconds;
  double elapsed = now - start_;
  char line[160];
  int n = std::snprintf(line, sizeof line, "\r%s: %llu %s, %.0f %s/s", what_.c_str(),
                        static_cast<unsigned long long>(count), unit_.c_str(),
                        elapsed > 0 ? static_cast<double>(count) / elapsed : 0.0, unit_.c_str());
  // snprintf returns the length it wanted, so n may pass the buffer's end when names are long; the
  // estimate is added only when the first part fitted whole.
  if (fraction > 0 && fraction <= 1 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    // Assumes a steady pace: 10 s at fraction 0.25 makes 40 s in all, 30 s left.
    double left = elapsed / fraction - elapsed;
    if (left >= 0.5) {
      std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.0f%%, about %.0f s left",
                    100 * fraction, left);
    } else {
      std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.0f%%, under 1 s left",
                    100 * fraction);
    }
  }
  std::string text = line;
  size_t width = text.size();
  size_t shown = progress_line_width();
  // Spaces cover the tail of a longer line drawn before.
  if (width < shown) text.append(shown - width, ' ');
  err(text);
  set_progress_line_width(width);
  shown_ = true;
}

void Progress::done() {
  // Lets the destructor run after an explicit done() without clearing twice. The width may already
  // be 0 here, when out has cleared the line.
  if (!shown_) return;
  size_t shown = progress_line_width();
  if (shown > 0) err("\r" + std::string(shown, ' ') + "\r");
  set_progress_line_width(0);
  shown_ = false;
}

}  // namespace taskhist
