// The two files of a history and the order and way each flush saves them.
#include "historyfile/history_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "historyfile/format.h"

namespace th {
namespace {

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

// True when the path names nothing, or a regular file that this process
// may open for update.
bool writable_or_missing(const std::string& path) {
  FileStamp st;
  if (!file_system().stamp(path.c_str(), &st)) return false;
  if (!st.exists) return true;
  if (!st.regular) {
    note_failure(Reason::kNotRegular);
    return false;
  }
  return file_system().open_for_update(path.c_str()) != nullptr;
}

}  // namespace

void HistoryFiles::start(const std::string& main_path) {
  *this = HistoryFiles();
  files_[kMain].path = main_path;
  files_[kCopy].path = main_path + ".bak";
}

void HistoryFiles::loaded(FileTakenIn main, FileTakenIn copy, bool copy_taken) {
  const FileTakenIn taken[2] = {main, copy};
  const int held = copy_taken ? kCopy : kMain;
  for (int f : {kMain, kCopy}) {
    size_t got = 0;
    const bool looked = file_system().look(files_[f].path.c_str(), &files_[f].stamp, files_[f].head,
                                           kHeaderBlockSize, &got);
    files_[f].head_known = looked && got == kHeaderBlockSize;
    if (files_[f].head_known) last_count_ = std::max(last_count_, save_count_of(files_[f].head));
    // Only the file whose tree the store holds counts as a complete
    // history: the other one, whole or not, may hold an older save (it
    // was passed over, or never read).
    files_[f].complete = f == held && taken[f] == FileTakenIn::kWhole && files_[f].head_known;
    files_[f].current = false;
  }
  files_[kMain].keep = main == FileTakenIn::kInPart || main == FileTakenIn::kFailed;
  files_[kCopy].keep = copy == FileTakenIn::kInPart || copy == FileTakenIn::kFailed;
  // A copy left unread because the main file loaded whole may still hold
  // another history. Unless it is the main file's twin (regular files of
  // one length and one header block: the same format, block count, check
  // value and save count, as after a save that completed both) it is
  // kept aside.
  if (main == FileTakenIn::kWhole && copy == FileTakenIn::kNotRead) {
    const OneFile& m = files_[kMain];
    const OneFile& c = files_[kCopy];
    const bool twins = m.head_known && c.head_known && m.stamp.regular && c.stamp.regular &&
                       m.stamp.size == c.stamp.size &&
                       std::memcmp(m.head, c.head, kHeaderBlockSize) == 0;
    files_[kCopy].keep = !twins;
  }
  // The file that holds the history just loaded whole is written last.
  first_ = main == FileTakenIn::kWhole && !copy_taken ? kCopy : kMain;
}

std::string HistoryFiles::kept_name(const std::string& name, int k) {
  return k == 0 ? name + ".kept" : name + ".kept." + std::to_string(k);
}

bool HistoryFiles::stamp_unchanged(int f) const {
  const OneFile& file = files_[f];
  return file.now_ok && same_file_state(file.now, file.stamp) && file.head_known &&
         file.now_got >= kHeaderBlockSize &&
         std::memcmp(file.now_head, file.head, kHeaderBlockSize) == 0;
}

bool HistoryFiles::holds_complete(int f, const bool saved[2], const bool touched[2]) {
  if (saved[f]) return true;
  // Two names of one file hold one history: it is no second one to rely on.
  if (twin_) return false;
  if (touched[f] || !files_[f].complete || !stamp_unchanged(f)) return false;
  // A file behind the other holds an older save: should the other be lost
  // now, a load would go back past a flush that returned 0.
  return !(files_[f].look_count != 0 && files_[1 - f].look_count > files_[f].look_count);
}

bool HistoryFiles::keep_aside(int f, const std::string& name, bool linked, bool* moved) {
  *moved = false;
  if (!files_[f].keep) return true;
  FileSystem& fs = file_system();
  FileStamp st;
  if (!fs.stamp(name.c_str(), &st)) return false;
  if (st.exists && st.regular && st.size > 0) {
    // The leftover of an interrupted save (its header still the zero
    // placeholder) takes the place of no kept file worth more: it is kept
    // only where nothing or another such leftover stands.
    const std::string newest = kept_name(name, 0);
    const bool leftover = begins_with_placeholder(name);
    if (leftover) {
      FileStamp kept;
      if (!fs.stamp(newest.c_str(), &kept)) return false;
      if (kept.exists && !begins_with_placeholder(newest)) {
        files_[f].keep = false;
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
      files_[f].keep = false;
      return true;
    }
    if (!fs.replace(name.c_str(), newest.c_str())) {
      // A leftover holds nothing to salvage: where it cannot be moved (a
      // folder that takes no new names) it is written over.
      if (!leftover) return false;
      files_[f].keep = false;
      return true;
    }
    *moved = true;
  }
  // Nothing to keep when the file is missing or empty; anything else in
  // its place fails its save untouched.
  files_[f].keep = false;
  return true;
}

int HistoryFiles::twin_to_separate() const {
  // A symbolic link gets a file of its own in its place; of two hard
  // links, the copy.
  return file_system().resolve(files_[kMain].path.c_str()) != files_[kMain].path ? kMain : kCopy;
}

bool HistoryFiles::one_file_by_two_names() const {
  const FileStamp& a = files_[kMain].now;
  const FileStamp& b = files_[kCopy].now;
  return usable(kMain) && files_[kMain].now_ok && files_[kCopy].now_ok && a.exists && b.exists &&
         a.volume == b.volume && a.index == b.index;
}

struct HistoryFiles::Snapshot {
  explicit Snapshot(Store& s) : store(s) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Once the files are written: the places the tree's snapshot noted are
  // known, the records it points at are released, and those it copied in
  // file order take the old ones' place.
  ~Snapshot() {
    LockGuard guard(store.lock);
    tree.end_places(store);
    store.saves.end_pins();
    tree.take_relaid(store);
  }

  Store& store;
  bool patch = false;  // `plan` holds the patch of the record changes
  PatchPlan plan;
  bool whole = false;  // `tree` holds the whole tree
  SaveSnapshot tree;
};

void HistoryFiles::failed(Failure why) {
  if (failure_.reason != Reason::kNone) return;
  if (why.reason == Reason::kNone) why.reason = Reason::kOther;
  if (why.reason == Reason::kMissing) why.reason = Reason::kBadPath;
  failure_ = why;
}

bool HistoryFiles::save_full(const SaveSnapshot& tree, int f, bool in_place, SaveRun* run) {
  run->touched = false;
  if (!usable(f)) return false;
  clear_failure();
  if (!save_whole(tree, f, in_place, run)) {
    if (run->failure.reason == Reason::kNone) run->failure = noted_failure();
    failed(run->failure);
    return false;
  }
  return true;
}

bool HistoryFiles::save_whole(const SaveSnapshot& tree, int f, bool in_place, SaveRun* run) {
  // Of two names of one file (a hard or symbolic link), the one saved
  // first is made a file of its own by a replacement of that name, so
  // that no save writes one file in place twice. Any other name is saved
  // where its links lead, and the links stay.
  const bool twin = twin_ && f == twin_first_;
  const std::string target = twin ? files_[f].path : file_system().resolve(files_[f].path.c_str());
  const bool written_over = in_place && !twin;
  // A file that cannot be written (read-only, say) is left as it is: it is
  // neither kept aside nor replaced behind its owner's back.
  if ((files_[f].keep || !written_over) && !writable_or_missing(target)) return false;
  bool moved = false;
  if (!keep_aside(f, target, !written_over, &moved)) return false;
  const std::string kept = kept_name(target, 0);
  // The file made in the place of another takes its mode: the one kept
  // aside, or the one a replacement takes the place of.
  run->mode_from = moved ? kept.c_str() : written_over ? nullptr : target.c_str();
  run->count = count_;
  const std::string temp = target + ".saving";
  const bool ok = written_over
                      ? save_history_file(kFormatMajor, kFormatMinor, target.c_str(), tree, run)
                      : replace_history_file(kFormatMajor, kFormatMinor, target.c_str(),
                                             temp.c_str(), tree, run);
  run->mode_from = nullptr;
  if (ok && twin) twin_ = false;  // two files now
  return ok;
}

void HistoryFiles::retry_in_place(const SaveSnapshot& tree, const bool replaced[2], bool saved[2],
                                  bool touched[2], SaveRun* run) {
  for (int f : {kMain, kCopy}) {
    // A file whose replacement could not be made (no new name in its
    // folder) is written over in place once the other holds this save.
    if (!replaced[f] || saved[f] || touched[f] || !saved[1 - f]) continue;
    saved[f] = save_full(tree, f, true, run);
    touched[f] = run->touched;
  }
}

bool HistoryFiles::may_patch(int f) const {
  return usable(f) && files_[f].current && !twin_ && stamp_unchanged(f);
}

bool HistoryFiles::take_snapshot(Store& store, bool patches, Snapshot* snap) {
  if (!take_under_lock(store, patches, snap)) return false;
  if (snap->whole) snap->tree.arrange(store);  // without the lock
  return true;
}

bool HistoryFiles::take_under_lock(Store& store, bool patches, Snapshot* snap) {
  LockGuard guard(store.lock);
  const bool patchable = patches && (files_[kMain].current || files_[kCopy].current) &&
                         !store.saves.changed_beyond_records();
  // A file that may not be patched is saved whole, from a snapshot of the
  // whole tree taken now.
  bool whole = !patchable;
  for (int f : {kMain, kCopy}) whole = whole || (usable(f) && !may_patch(f));
  uint32_t changes = 0;
  store.saves.record_changes(&changes);
  // A patch points at the changed nodes' records and at those they held
  // at the last save (which mark_saved drops): all are pinned.
  if ((whole || changes != 0) &&
      !store.saves.begin_pins(store.pool_slots(), whole ? store.live_nodes() : changes)) {
    return false;
  }
  // A flush that saves changes writes a new count; one with none only
  // brings a file that missed the last save up to date, so a file saved
  // whole copies the save the other still holds, count and all.
  count_ = patchable && changes == 0 ? totals_.count : next_count_;
  if (patchable) {
    snap->plan.saved = snap->plan.totals = totals_;
    snap->patch = changes == 0 || plan_patch(store, totals_, &snap->plan, true);
    snap->plan.totals.count = count_;
    if (!snap->patch && !whole) {
      whole = true;
      if (!store.saves.begin_pins(store.pool_slots(), store.live_nodes())) return false;
    }
  }
  if (whole && !(snap->whole = snap->tree.take_tree(store, true, true))) return false;
  // The next save starts from what this one writes: records changed from
  // now on are patched into the files it saves.
  store.saves.mark_saved();
  return true;
}

bool HistoryFiles::take_whole_tree(Snapshot& snap) {
  Store& store = snap.store;
  LockGuard guard(store.lock);
  uint32_t changes = 0;
  store.saves.record_changes(&changes);
  if (store.saves.changed_beyond_records() || changes != 0) return false;
  if (!store.saves.pin_more(store.pool_slots(), store.live_nodes())) return false;
  snap.whole = snap.tree.take_tree(store, true, true);
  return snap.whole;
}

bool HistoryFiles::add_whole_tree(Snapshot& snap) {
  if (!take_whole_tree(snap)) return false;
  snap.tree.arrange(snap.store);  // without the lock
  return true;
}

HistoryFiles::Wrote HistoryFiles::update_both(Snapshot& snap, bool* result) {
  const PatchPlan& plan = snap.plan;
  bool saved[2] = {false, false};
  bool touched[2] = {false, false};
  bool replaced[2] = {false, false};
  SaveRun run;
  for (int f : order()) {
    if (!usable(f)) continue;
    const bool in_place = holds_complete(1 - f, saved, touched);
    if (may_patch(f)) {
      bool looked = true;
      if (plan.records.empty()) {
        saved[f] = holds_saved_header(kFormatMajor, kFormatMinor, files_[f].now, files_[f].now_head,
                                      files_[f].now_got, plan.saved);
      } else if (in_place) {
        clear_failure();
        saved[f] = patch_history_file(kFormatMajor, kFormatMinor, files_[f].path.c_str(), plan,
                                      &touched[f]);
        if (!saved[f] && touched[f]) failed(noted_failure());
      } else {
        looked = false;
      }
      // A file that was patched or failed once touched is done with; one
      // that no longer holds the save (or may not be patched) is saved
      // whole, and no save relies on the history it was thought to hold.
      if (saved[f] || touched[f]) continue;
      if (looked) files_[f].complete = false;
    }
    if (!snap.whole && !add_whole_tree(snap)) return Wrote::kNeedsWholeTree;
    run = SaveRun();
    run.totals_known = true;
    run.totals = plan.totals;
    saved[f] = save_full(snap.tree, f, in_place, &run);
    touched[f] = run.touched;
    replaced[f] = !in_place;
  }
  if (snap.whole) retry_in_place(snap.tree, replaced, saved, touched, &run);
  *result = finish(saved, touched, plan.totals);
  return Wrote::kDone;
}

bool HistoryFiles::save_both(const SaveSnapshot& tree) {
  bool saved[2] = {false, false};
  bool touched[2] = {false, false};
  bool replaced[2] = {false, false};
  const int first = order()[0];
  const int second = 1 - first;
  SaveRun run;
  // The first is written over in place only while the second holds a
  // complete history (another process may have left it otherwise), or
  // when there is nothing to write over.
  const bool absent = files_[first].now_ok && !files_[first].now.exists;
  const bool first_in_place = absent || holds_complete(second, saved, touched);
  saved[first] = save_full(tree, first, first_in_place, &run);
  touched[first] = run.touched;
  replaced[first] = !first_in_place;
  // Until the first file is complete the second holds the newest complete
  // history there is, if the first holds none: then it is only replaced
  // whole, never written over.
  const bool in_place = holds_complete(first, saved, touched);
  SaveRun second_run;
  second_run.totals_known = run.totals_known;  // the blocks were written whole once
  second_run.totals = run.totals;
  saved[second] = save_full(tree, second, in_place, &second_run);
  touched[second] = second_run.touched;
  replaced[second] = !in_place;
  if (!run.totals_known) run = second_run;
  retry_in_place(tree, replaced, saved, touched, &run);
  return finish(saved, touched, run.totals_known ? run.totals : second_run.totals);
}

bool HistoryFiles::finish(const bool saved[2], const bool touched[2], const SaveTotals& totals) {
  const bool any = saved[kMain] || saved[kCopy];
  for (int f : {kMain, kCopy}) {
    OneFile& file = files_[f];
    // A file left alone is as the look at the start found it.
    if (saved[f] && !touched[f]) file.stamp = file.now;
    file.current = saved[f] && (!touched[f] || file_system().stamp(file.path.c_str(), &file.stamp));
    if (saved[f] && touched[f]) saved_header_block(kFormatMajor, kFormatMinor, totals, file.head);
    if (touched[f]) file.head_known = file.current;
    if (saved[f] || touched[f]) file.complete = file.current;
    // A file this save missed holds an older history at best.
    if (any && !saved[f]) file.complete = false;
  }
  if (any) {
    totals_ = totals;
    last_count_ = std::max(last_count_, totals.count);
    first_ = saved[kMain] && !saved[kCopy] ? kCopy : kMain;
  }
  return any;
}

bool HistoryFiles::take_process_lock(std::unique_ptr<ProcessLock>* held) {
  // kUnavailable: nothing at all can be locked there, saved unguarded.
  return hold_for_writing(files_[kMain].path, held) != LockTry::kBusy;
}

void HistoryFiles::look_at_files() {
  uint64_t newest = 0;
  for (int f : {kMain, kCopy}) {
    files_[f].now_ok = file_system().look(files_[f].path.c_str(), &files_[f].now,
                                          files_[f].now_head, kHeaderBlockSize, &files_[f].now_got);
    files_[f].look_count = files_[f].now_ok && files_[f].now_got >= kHeaderBlockSize
                               ? save_count_of(files_[f].now_head)
                               : 0;
    newest = std::max(newest, files_[f].look_count);
  }
  // A count this process neither loaded nor wrote: another writer saved
  // its own tree since. The file that holds it is kept aside before this
  // save goes over it, so that the other writer's tree can be recovered.
  other_writer_ = newest > last_count_;
  const int newer = files_[kCopy].look_count > files_[kMain].look_count ? kCopy : kMain;
  if (other_writer_) files_[newer].keep = true;
  next_count_ = std::min(std::max(newest, last_count_) + 1, kMaxSaveCount);
  twin_ = one_file_by_two_names();
  if (twin_) twin_first_ = twin_to_separate();
}

std::array<int, 2> HistoryFiles::order() const {
  const int first = twin_ ? twin_first_ : first_;
  return {first, 1 - first};
}

bool HistoryFiles::flush(Store& store) {
  // Another process's save of the same history ends before this one looks
  // at the files.
  failure_ = Failure();
  std::unique_ptr<ProcessLock> held;
  if (!take_process_lock(&held)) {
    failure_ = Failure{Reason::kLockBusy, 0};
    return false;
  }
  // One look at both files (the stamp and the header block of each,
  // through one open) serves the whole flush: what it writes it knows;
  // what it leaves alone, it finds as this look did.
  look_at_files();
  {
    Snapshot snap(store);
    // After another writer's save both files are saved whole.
    if (!take_snapshot(store, !other_writer_, &snap)) return save_live(store);
    if (!snap.patch) return save_both(snap.tree);
    bool result = false;
    if (update_both(snap, &result) == Wrote::kDone) return result;
  }
  // A file that was to be patched does not hold the last save, and the
  // tree changed since the snapshot: both are saved whole, from the tree
  // as it stands now. The changes the first snapshot took are in no file
  // yet, so should this one fail, neither file counts as holding the last
  // save: the next flush saves both whole.
  files_[kMain].current = files_[kCopy].current = false;
  {
    Snapshot snap(store);
    if (take_snapshot(store, false, &snap)) return save_both(snap.tree);
  }
  return save_live(store);
}

bool HistoryFiles::save_live(Store& store) {
  // Without memory for a snapshot, both files are written straight from
  // the tree, which needs none, while the lock keeps every other thread
  // out of it: they wait for this flush as for any export.
  LockGuard guard(store.lock);
  count_ = next_count_;
  SaveSnapshot live;
  live.take_live(store);
  store.saves.forget_places();  // this save notes none
  store.saves.mark_saved();
  return save_both(live);
}

}  // namespace th
