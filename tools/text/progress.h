// Progress of long work, on standard error. Shown only when standard error
// is a terminal and the work has run for more than a second, so that
// pipes, files and short runs never see it; redrawn at most four times a
// second on one line, which done() clears. Output to the same terminal
// clears the line before it is written (output.h).
//
// The clock: the system's monotonic clock (sys.h), unless the environment
// sets TASKHIST_PROGRESS_TICK to a number of seconds. Then each look at the
// clock (one every 256 updates) moves it on by exactly that much, so that a
// test sees the line, its rate and its time left after a known amount of
// work whatever the speed of the machine. A terminal is still required.
#ifndef TASKHIST_PROGRESS_H
#define TASKHIST_PROGRESS_H

#include <cstdint>
#include <string>

namespace taskhist {

class Progress {
 public:
  // `what` names the work ("reading history.dat"), `unit` what is counted
  // ("nodes").
  Progress(std::string what, std::string unit);
  ~Progress() { done(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `count` units are done; `fraction` (0 to 1) of the whole, or below 0
  // when the whole is not known (no time left is shown then).
  void update(uint64_t count, double fraction = -1);
  // Clears the line, when one was shown.
  void done();

 private:
  // The time now, in seconds, from the clock described above.
  double now();

  std::string what_, unit_;
  double start_ = 0, next_ = 0;
  double tick_ = 0;     // above 0: the test clock's step
  uint64_t looks_ = 0;  // looks at the test clock so far
  uint32_t calls_ = 0;
  bool enabled_ = false, shown_ = false;
};

}  // namespace taskhist

#endif  // TASKHIST_PROGRESS_H
