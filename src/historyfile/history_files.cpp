// The two files of a history and the order and way each flush saves them.
#include "historyfile/history_files.h"

#include <cstring>
#include <memory>

#include "historyfile/format.h"

namespace th {
namespace {

// True when both paths name regular files of the same length whose header
// blocks are alike: the same format, block count and check value over
// every record, as after a save that completed both files. Reads 50 bytes
// of each. False whenever that cannot be told.
bool same_size_and_header(const std::string& a, const std::string& b) {
  FileSystem& fs = file_system();
  FileStamp sa;
  FileStamp sb;
  if (!fs.stamp(a.c_str(), &sa) || !fs.stamp(b.c_str(), &sb)) return false;
  if (!sa.regular || !sb.regular || sa.size != sb.size || sa.size < kHeaderBlockSize) return false;
  uint8_t header[2][kHeaderBlockSize];
  const std::string* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<File> f = fs.open_for_reading(paths[i]->c_str());
    if (f == nullptr || f->read(header[i], kHeaderBlockSize) != kHeaderBlockSize) return false;
  }
  return std::memcmp(header[0], header[1], kHeaderBlockSize) == 0;
}

// True when the file at `path` begins with the 50 zero bytes a save puts
// where the header goes until its last step: the leftover of a save that
// did not end.
bool begins_with_placeholder(const std::string& path) {
  std::unique_ptr<File> f = file_system().open_for_reading(path.c_str());
  uint8_t header[kHeaderBlockSize];
  if (f == nullptr || f->read(header, kHeaderBlockSize) != kHeaderBlockSize) return false;
  for (uint8_t b : header) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

void HistoryFiles::start(const std::string& main_path) {
  *this = HistoryFiles();
  path_[kMain] = main_path;
  path_[kCopy] = main_path + ".bak";
}

void HistoryFiles::loaded(FileTakenIn main, FileTakenIn copy, bool copy_taken) {
  keep_[kMain] = main == FileTakenIn::kInPart || main == FileTakenIn::kFailed;
  keep_[kCopy] = copy == FileTakenIn::kInPart || copy == FileTakenIn::kFailed;
  // A copy left unread because the main file loaded whole may still hold
  // another history. Unless it is the main file's twin it is kept aside.
  if (main == FileTakenIn::kWhole && copy == FileTakenIn::kNotRead) {
    keep_[kCopy] = !same_size_and_header(path_[kMain], path_[kCopy]);
  }
  const FileTakenIn taken[2] = {main, copy};
  for (int f : {kMain, kCopy}) {
    complete_[f] =
        taken[f] == FileTakenIn::kWhole && file_system().stamp(path_[f].c_str(), &stamp_[f]);
    current_[f] = false;
  }
  // The file that holds the history just loaded whole is written last.
  first_ = main == FileTakenIn::kWhole && !copy_taken ? kCopy : kMain;
}

std::string HistoryFiles::kept_name(const std::string& name, int k) {
  return k == 0 ? name + ".kept" : name + ".kept." + std::to_string(k);
}

bool HistoryFiles::stamp_unchanged(int f) {
  return now_ok_[f] && same_file_state(now_[f], stamp_[f]);
}

bool HistoryFiles::holds_complete(int f, const bool saved[2], const bool touched[2]) {
  if (saved[f]) return true;
  return !touched[f] && complete_[f] && stamp_unchanged(f);
}

bool HistoryFiles::keep_aside(int f, const std::string& name, bool linked, bool* moved) {
  *moved = false;
  if (!keep_[f]) return true;
  FileSystem& fs = file_system();
  FileStamp st;
  if (!fs.stamp(name.c_str(), &st)) return false;
  if (st.exists && st.regular && st.size > 0) {
    // The leftover of an interrupted save (its header still the zero
    // placeholder) takes the place of no kept file worth more: it is kept
    // only where nothing or another such leftover stands.
    const std::string newest = kept_name(name, 0);
    if (begins_with_placeholder(name)) {
      FileStamp kept;
      if (!fs.stamp(newest.c_str(), &kept)) return false;
      if (kept.exists && !begins_with_placeholder(newest)) {
        keep_[f] = false;
        return true;
      }
    } else {
      for (int k = kMaxKeptCopies - 1; k > 0; --k) {
        const std::string older = kept_name(name, k - 1);
        FileStamp kept;
        if (fs.stamp(older.c_str(), &kept) && kept.exists) {
          fs.replace(older.c_str(), kept_name(name, k).c_str());  // drops the oldest
        }
      }
    }
    // Before a replacement the file stays where it is until the new one
    // takes its place (it may be the only complete history there is,
    // another process having been killed amid a save of the other file):
    // a second name is given to it, where the file system allows.
    FileStamp there;
    if (linked && fs.stamp(newest.c_str(), &there) &&
        (!there.exists || fs.remove(newest.c_str())) && fs.link(name.c_str(), newest.c_str())) {
      *moved = true;
      keep_[f] = false;
      return true;
    }
    if (!fs.replace(name.c_str(), newest.c_str())) return false;
    *moved = true;
  }
  // Nothing to keep when the file is missing or empty; anything else in
  // its place fails its save untouched.
  keep_[f] = false;
  return true;
}

bool HistoryFiles::one_file_by_two_names() const {
  const FileStamp& a = now_[kMain];
  const FileStamp& b = now_[kCopy];
  return usable(kMain) && now_ok_[kMain] && now_ok_[kCopy] && a.exists && b.exists &&
         a.volume == b.volume && a.index == b.index;
}

bool HistoryFiles::save_full(Store& store, int f, bool in_place, SaveRun* run) {
  run->touched = false;
  if (!usable(f)) return false;
  // A copy that is the main file under another name (a hard or symbolic
  // link) is made a file of its own by a replacement of that name, so
  // that no save writes one file in place twice. Any other name is saved
  // where its links lead, and the links stay.
  const bool twin = f == kCopy && twin_;
  const std::string target = twin ? path_[f] : file_system().resolve(path_[f].c_str());
  bool moved = false;
  if (!keep_aside(f, target, !in_place || twin, &moved)) return false;
  const std::string kept = kept_name(target, 0);
  const bool written_over = in_place && !twin;
  // The file made in the place of another takes its mode: the one kept
  // aside, or the one a replacement takes the place of.
  run->mode_from = moved ? kept.c_str() : written_over ? nullptr : target.c_str();
  const std::string temp = target + ".saving";
  const bool ok = written_over
                      ? save_history_file(kFormatMajor, kFormatMinor, target.c_str(), store, run)
                      : replace_history_file(kFormatMajor, kFormatMinor, target.c_str(),
                                             temp.c_str(), store, run);
  run->mode_from = nullptr;
  return ok;
}

bool HistoryFiles::update_both(Store& store, const PatchPlan& plan) {
  bool saved[2] = {false, false};
  bool touched[2] = {false, false};
  for (int f : {first_, 1 - first_}) {
    const bool in_place = holds_complete(1 - f, saved, touched);
    if (usable(f) && current_[f] && !(f == kCopy && twin_) && stamp_unchanged(f)) {
      const char* path = path_[f].c_str();
      if (plan.records.empty()) {
        saved[f] = holds_saved_header(kFormatMajor, kFormatMinor, path, plan.saved);
      } else if (in_place) {
        saved[f] = patch_history_file(kFormatMajor, kFormatMinor, path, plan, &touched[f]);
      }
      // A file that was patched or failed once touched is done with; one
      // that no longer holds the save (or may not be patched) is saved whole.
      if (saved[f] || touched[f]) continue;
    }
    SaveRun run;
    run.totals_known = true;
    run.totals = plan.totals;
    saved[f] = save_full(store, f, in_place, &run);
    touched[f] = run.touched;
  }
  SaveRun run;
  run.totals_known = true;
  run.totals = plan.totals;
  replace_when_none_opened(store, saved, touched, &run);
  return finish(store, saved, touched, plan.totals);
}

void HistoryFiles::replace_when_none_opened(Store& store, bool saved[2], bool touched[2],
                                            SaveRun* run) {
  if (saved[kMain] || saved[kCopy] || touched[kMain] || touched[kCopy]) return;
  // Neither file could be opened to be written over (both read-only, say):
  // the first is replaced whole, where its folder allows it.
  saved[first_] = save_full(store, first_, false, run);
  touched[first_] = run->touched;
}

bool HistoryFiles::save_both(Store& store) {
  bool saved[2] = {false, false};
  bool touched[2] = {false, false};
  const int first = first_;
  const int second = 1 - first;
  SaveRun run;
  // The first is written over in place only while the second holds a
  // complete history (another process may have left it otherwise), or
  // when there is nothing to write over.
  const bool absent = now_ok_[first] && !now_[first].exists;
  saved[first] = save_full(store, first, absent || holds_complete(second, saved, touched), &run);
  touched[first] = run.touched;
  // Until the first file is complete the second holds the newest complete
  // history there is, if the first holds none: then it is only replaced
  // whole, never written over.
  const bool in_place = holds_complete(first, saved, touched);
  SaveRun second_run;
  second_run.totals_known = run.totals_known;  // the blocks were written whole once
  second_run.totals = run.totals;
  saved[second] = save_full(store, second, in_place, &second_run);
  touched[second] = second_run.touched;
  replace_when_none_opened(store, saved, touched, &second_run);
  return finish(store, saved, touched, second_run.totals_known ? second_run.totals : run.totals);
}

bool HistoryFiles::finish(Store& store, const bool saved[2], const bool touched[2],
                          const SaveTotals& totals) {
  for (int f : {kMain, kCopy}) {
    // A file left alone is as the look at the start found it.
    if (saved[f] && !touched[f]) stamp_[f] = now_[f];
    current_[f] = saved[f] && (!touched[f] || file_system().stamp(path_[f].c_str(), &stamp_[f]));
    if (saved[f] || touched[f]) complete_[f] = current_[f];
  }
  if (saved[kMain] || saved[kCopy]) {
    totals_ = totals;
    first_ = saved[kMain] && !saved[kCopy] ? kCopy : kMain;
  }
  // The next save starts from what is on disk now: records changed since
  // this one are patched into the files it saved.
  store.mark_saved();
  return saved[kMain] || saved[kCopy];
}

std::string HistoryFiles::lock_name() const {
  const int f = usable(kMain) ? kMain : kCopy;
  return file_system().resolve(path_[f].c_str()) + ".lock";
}

bool HistoryFiles::take_process_lock(std::unique_ptr<ProcessLock>* held) const {
  const std::string name = lock_name();
  uint32_t waited = 0;
  for (uint32_t step = 1;; step = step < 100 ? step * 2 : 100) {
    switch (file_system().try_lock(name.c_str(), held)) {
      case LockTry::kTaken:
      case LockTry::kUnavailable:  // a folder no lock file can be made in: saved unguarded
        return true;
      case LockTry::kBusy: break;
    }
    if (waited >= kProcessLockWaitMs) return false;
    sleep_ms(step);
    waited += step;
  }
}

bool HistoryFiles::flush(Store& store) {
  // Another process's save of the same history ends before this one looks
  // at the files; the store's lock is not held while this waits.
  std::unique_ptr<ProcessLock> held;
  if (!take_process_lock(&held)) return false;
  LockGuard guard(store.lock);
  // One look at both files serves the whole flush: what it writes it
  // knows; what it leaves alone, it finds as this look did.
  for (int f : {kMain, kCopy}) now_ok_[f] = file_system().stamp(path_[f].c_str(), &now_[f]);
  twin_ = one_file_by_two_names();
  if ((current_[kMain] || current_[kCopy]) && !store.changed_beyond_records()) {
    uint32_t changes = 0;
    store.record_changes(&changes);
    PatchPlan plan;
    if (changes == 0) {
      plan.saved = plan.totals = totals_;
      return update_both(store, plan);
    }
    if (plan_patch(store, totals_, &plan)) return update_both(store, plan);
  }
  return save_both(store);
}

}  // namespace th
