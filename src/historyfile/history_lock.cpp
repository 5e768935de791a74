// The lock of a history that processes share; see history_lock.h.
#include "historyfile/history_lock.h"

namespace th {

std::string history_lock_name(const std::string& main_path) {
  const std::string file = main_path.empty() ? main_path + ".bak" : main_path;
  return file_system().resolve(file.c_str()) + ".lock";
}

LockTry wait_for_lock(LockAttempt attempt) {
  uint32_t waited = 0;
  for (uint32_t step = 1;; step = step < 100 ? step * 2 : 100) {
    const LockTry got = attempt();
    if (got != LockTry::kBusy || waited >= kProcessLockWaitMs) return got;
    sleep_ms(step);
    waited += step;
  }
}

LockTry hold_for_reading(const std::string& main_path, std::unique_ptr<ProcessLock>* held) {
  const std::string name = history_lock_name(main_path);
  FileSystem& fs = file_system();
  return wait_for_lock([&] { return fs.try_lock_shared(name.c_str(), held); });
}

LockTry hold_for_writing(const std::string& main_path, std::unique_ptr<ProcessLock>* held) {
  const std::string name = history_lock_name(main_path);
  FileSystem& fs = file_system();
  return wait_for_lock([&] { return fs.try_lock(name.c_str(), held); });
}

}  // namespace th
