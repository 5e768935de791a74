// Progress on standard error; see progress.h.
#include "text/progress.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/sys.h"
#include "text/output.h"

namespace taskhist {
namespace {

constexpr double kQuietSeconds = 1.0;  // no line before the work has run this long
constexpr double kRedrawSeconds = 0.25;
constexpr uint32_t kClockEvery = 256;  // updates between looks at the clock

// The step of the test clock from TASKHIST_PROGRESS_TICK, or 0 (the real
// clock) when it is unset or not a positive number of seconds.
double test_tick() {
  const char* text = std::getenv("TASKHIST_PROGRESS_TICK");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  double tick = std::strtod(text, &end);
  return *end == '\0' && tick > 0 && tick < 1e6 ? tick : 0;
}

}  // namespace

Progress::Progress(std::string what, std::string unit)
    : what_(std::move(what)), unit_(std::move(unit)), enabled_(stderr_is_terminal()) {
  if (!enabled_) return;
  tick_ = test_tick();
  start_ = now();
  next_ = start_ + kQuietSeconds;
}

void Progress::update(uint64_t count, double fraction) {
  if (!enabled_ || ++calls_ % kClockEvery != 0) return;
  double at = now();
  if (at < next_) return;
  next_ = at + kRedrawSeconds;
  double elapsed = at - start_;
  char line[160];
  int n = std::snprintf(line, sizeof line, "\r%s: %llu %s, %.0f %s/s", what_.c_str(),
                        static_cast<unsigned long long>(count), unit_.c_str(),
                        elapsed > 0 ? static_cast<double>(count) / elapsed : 0.0, unit_.c_str());
  if (fraction > 0 && fraction <= 1 && n > 0 && static_cast<size_t>(n) < sizeof line) {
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
  if (width < shown) text.append(shown - width, ' ');
  err(text);
  set_progress_line_width(width);
  shown_ = true;
}

double Progress::now() {
  if (tick_ <= 0) return seconds_now();
  ++looks_;
  return tick_ * static_cast<double>(looks_);
}

void Progress::done() {
  if (!shown_) return;
  size_t shown = progress_line_width();
  if (shown > 0) err("\r" + std::string(shown, ' ') + "\r");
  set_progress_line_width(0);
  shown_ = false;
}

}  // namespace taskhist
