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
  if (!enabled_ || ++calls_ % kClockEvery != 0) return;
  double now = seconds_now();
  if (now < next_) return;
  next_ = now + kRedrawSeconds;
  double elapsed = now - start_;
  char line[160];
  int n = std::snprintf(line, sizeof line, "\r%s: %llu %s, %.0f %s/s", what_.c_str(),
                        static_cast<unsigned long long>(count), unit_.c_str(),
                        elapsed > 0 ? static_cast<double>(count) / elapsed : 0.0, unit_.c_str());
  if (fraction > 0 && fraction <= 1 && n > 0 && static_cast<size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.0f%%, about %.0f s left",
                  100 * fraction, elapsed / fraction - elapsed);
  }
  std::string text = line;
  size_t width = text.size();
  if (width < width_) text.append(width_ - width, ' ');
  width_ = width;
  err(text);
  shown_ = true;
}

void Progress::done() {
  if (!shown_) return;
  err("\r" + std::string(width_, ' ') + "\r");
  shown_ = false;
}

}  // namespace taskhist
