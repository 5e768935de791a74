// The lock of a history that processes share; see history_lock.h.
#include "historyfile/history_lock.h"

#include <algorithm>
#include <atomic>

namespace th {

namespace {
std::atomic<int> g_cuts{0};

LockTry hold(const std::string& main_path, LockMode mode, std::unique_ptr<ProcessLock>* held) {
  const std::string name = history_lock_name(main_path);
  // One request for the whole wait: it keeps a writer's claim on the
  // pending byte from one attempt to the next.
  const std::unique_ptr<LockRequest> request = file_system().request_lock(name.c_str(), mode);
  return wait_for_lock([&] { return request->attempt(held); });
}
}  // namespace

std::string history_lock_name(const std::string& main_path) {
  FileSystem& fs = file_system();
  const std::string target = fs.resolve(main_path.c_str());
  FileStamp st;
  if (target != main_path && fs.stamp(target.c_str(), &st) && st.exists && !st.regular) {
    return main_path + ".lock";
  }
  return target + ".lock";
}

LockWaitsCut::LockWaitsCut() { g_cuts.fetch_add(1, std::memory_order_seq_cst); }
LockWaitsCut::~LockWaitsCut() { g_cuts.fetch_sub(1, std::memory_order_seq_cst); }
bool lock_waits_cut() { return g_cuts.load(std::memory_order_seq_cst) > 0; }

LockTry wait_for_lock(LockAttempt attempt) {
  uint32_t waited = 0;
  for (uint32_t step = 1;; step = std::min(step * 2, kProcessLockStepMs)) {
    const LockTry got = attempt();
    if (got != LockTry::kBusy || waited >= kProcessLockWaitMs || lock_waits_cut()) return got;
    const uint32_t wait = std::min(step, kProcessLockWaitMs - waited);
    sleep_ms(wait);
    waited += wait;
  }
}

LockTry hold_for_reading(const std::string& main_path, std::unique_ptr<ProcessLock>* held) {
  return hold(main_path, LockMode::kShared, held);
}

LockTry hold_for_writing(const std::string& main_path, std::unique_ptr<ProcessLock>* held) {
  return hold(main_path, LockMode::kExclusive, held);
}

}  // namespace th
