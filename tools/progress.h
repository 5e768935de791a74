// Progress of long work, on standard error. Shown only when standard error
// is a terminal and the work has run for more than a second, so that
// pipes, files and short runs never see it; redrawn at most four times a
// second on one line, which done() clears. Output to the same terminal
// clears the line before it is written (output.h).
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
  std::string what_, unit_;
  double start_ = 0, next_ = 0;
  uint32_t calls_ = 0;
  bool enabled_ = false, shown_ = false;
};

}  // namespace taskhist

#endif  // TASKHIST_PROGRESS_H
