// Tests of the tool's objects run in this process: the display forms of
// field bytes, import's handling of its input file when it fails, and the
// replay of the tool's fuzz cases (fuzz/tool_*case*.h) on their seeds and
// on every input they ever failed on (fuzz/regressions/tool_*/).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../fuzz/regression_files.h"
#include "../../fuzz/tool_text_case.h"
#ifndef _WIN32
#include "../../fuzz/tool_cases.h"
#include "../../fuzz/tool_export_cases.h"
#include "../../fuzz/tool_recover_case.h"
#include "../../fuzz/tool_seeds.h"
#endif
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "commands/commands.h"
#include "file_bytes.h"
#include "history_builder.h"
#include "history_bytes.h"
#include "historyfile/check_value.h"
#include "historyfile/format.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "reading/rescue.h"
#include "records/record.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "test_hooks/clock.h"
#include "test_hooks/file_system.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace {

using taskhist::TextChoice;
using taskhist::TextSort;

struct DisplayCase {
  std::string bytes;
  TextSort sort;
  TextChoice choice;
  std::string shown;
};

// 80 alone is the euro sign in GBK; a pair is one character only when it
// decodes to one character.
TEST(ToolDisplayForm, ControlCharactersAndBackslashesAreEscaped) {
  const std::vector<DisplayCase> cases = {
      {"\x80\ntext1:", TextSort::Gbk, TextChoice::kGbk, "\xe2\x82\xac\\x0atext1:"},
      {"\x80\x1b[31m", TextSort::EightBit, TextChoice::kAuto, "\xe2\x82\xac\\x1b[31m"},
      {"\x80\\xad", TextSort::Gbk, TextChoice::kAuto, "\xe2\x82\xac\\x5cxad"},
      {"\x80\\xad", TextSort::Gbk, TextChoice::kUtf8, "\\x80\\x5cxad"},
      {"\xc2\x9b[1m", TextSort::EightBit, TextChoice::kAuto, "\\xc2\\x9b[1m"},
      {"\xc2\x9b", TextSort::EightBit, TextChoice::kGbk, "\xe8\x81\xb8"},  // one GBK pair
      {"\xd6\xd0\xce\xc4", TextSort::Gbk, TextChoice::kAuto, "\xe4\xb8\xad\xe6\x96\x87"},
      {"a\\b\\", TextSort::EightBit, TextChoice::kAuto, "a\\b\\"},
      {"\x7f\x80", TextSort::EightBit, TextChoice::kUtf8, "\\x7f\\x80"},
  };
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(fuzzing::shown_as(c.choice, c.bytes, c.sort), c.shown) << taskhist::to_hex(c.bytes);
    std::string error;
    EXPECT_TRUE(fuzzing::check_text_forms(c.bytes, c.sort, &error)) << error;
  }
}

// Every byte pair, alone and between ASCII text, in every display form of
// both sorts: no control character, and each form reads back.
TEST(ToolDisplayForm, EveryPairReadsBack) {
  for (unsigned lead = 0x80; lead <= 0xff; ++lead) {
    for (unsigned trail = 0; trail <= 0xff; ++trail) {
      const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
      for (const std::string& bytes : {pair, "a" + pair + "xb"}) {
        std::string error;
        ASSERT_TRUE(fuzzing::run_tool_text_case(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                bytes.size(), &error))
            << taskhist::to_hex(bytes) << ": " << error;
      }
    }
  }
}

// The lowest descriptor a new file gets now: a descriptor left open by
// the code before raises it.
int next_descriptor(const std::string& probe) {
  std::FILE* f = std::fopen(probe.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return -1;
  const int fd = fileno(f);
  std::fclose(f);
  return fd;
}

// Every way import fails after it opened its input closes the input: a
// document the JSON reader rejects, a target that may not be created, a
// document whose content is refused.
TEST(ToolImport, ClosesItsInputOnEveryFailure) {
  const th_test::TempFolder folder("tool_import_");
  const std::string doc = folder.file("in.json"), target = folder.file("out.dat");
  const std::string head = "{\"format\":\"taskhist-export\",\"version\":1,\"root\":";
  struct Failure {
    std::string json;
    bool target_exists;
    int code;
  };
  const std::vector<Failure> failures = {
      {head + "{\"kind\":", false, taskhist::kExitData},
      {head + "{\"kind\":\"category\"}}", true, taskhist::kExitUsage},
      {head + "{\"kind\":\"category\",\"colour\":1}}", false, taskhist::kExitData},
  };
  for (const Failure& f : failures) {
    ASSERT_TRUE(th_test::write_file(doc, f.json));
    taskhist::remove_file(target);
    taskhist::remove_file(target + ".bak");
    if (f.target_exists) {
      ASSERT_TRUE(th_test::write_file(target, std::string("x")));
    }
    const int before = next_descriptor(doc);
    for (int round = 0; round < 3; ++round) {
      try {
        taskhist::run_import(doc, target, false);
        ADD_FAILURE() << f.json << ": imported";
      } catch (const taskhist::ToolError& e) {
        EXPECT_EQ(e.code(), f.code) << e.what();
      }
    }
    EXPECT_EQ(next_descriptor(doc), before) << f.json << ": the input was left open";
    EXPECT_EQ(taskhist::path_kind(target + ".bak"), taskhist::PathKind::kMissing) << f.json;
  }
}

// The other holder of a history's lock in the tests of the read
// commands, which lets go at its release_after-th wait (0: never), once
// it has written the files of the save it held the lock for.
struct SaveInProgress {
  std::unique_ptr<th::ProcessLock> hold;
  std::string main, copy;
  th_test::Bytes saved;
  uint32_t waits = 0, release_after = 0;
};
SaveInProgress* g_save = nullptr;
void wait_for_the_save(uint32_t) {
  SaveInProgress& s = *g_save;
  if (++s.waits != s.release_after) return;
  EXPECT_TRUE(th_test::write_file(s.main, s.saved));
  EXPECT_TRUE(th_test::write_file(s.copy, s.saved));
  s.hold.reset();
}

// The read commands meet a save of the library in another process (here
// the test, which holds the history's lock and leaves both files as a
// save leaves each between its placeholder and its header): they wait,
// and once the save is done and the lock let go, read what it wrote.
// Without a lock file beside the history they read at once and make
// none, so the same files do not load.
TEST(ToolReadCommands, WaitForASaveThatHoldsTheHistorysLock) {
  const th_test::TempFolder folder("tool_lock_");
  SaveInProgress save;
  save.main = folder.file("history.dat");
  save.copy = save.main + ".bak";
  const std::string lock = save.main + ".lock";
  ::uninit();
  ::init(save.main.c_str(), uint32_t(save.main.size()));
  history_builder::Built built;
  ASSERT_TRUE(history_builder::bare_root());
  ASSERT_TRUE(history_builder::grow(30, "t", 8, &built));
  ASSERT_EQ(::flush_to_disk(), 0);
  ::uninit();
  save.saved = th_test::read_file(save.main);
  th_test::Bytes half_written = save.saved;
  std::fill(half_written.begin(), half_written.begin() + th::kHeaderBlockSize, uint8_t{0});
  struct Command {
    const char* what;
    int (*run)(const std::string& file);
  } commands[] = {
      {"find", [](const std::string& f) { return taskhist::run_find(f, "example.org"); }},
      {"check", [](const std::string& f) { return taskhist::run_check(f, true); }},
      {"stat", [](const std::string& f) { return taskhist::run_stat(f, true); }},
      {"export", [](const std::string& f) { return taskhist::run_export_csv(f, false, ""); }},
  };
  g_save = &save;
  th::set_sleep_for_testing(&wait_for_the_save);
  for (const Command& c : commands) {
    for (bool lock_file : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (lock_file ? ", a save holds the lock" : ", no lock"));
      taskhist::remove_file(lock);
      if (lock_file) {
        ASSERT_EQ(th::real_file_system().try_lock(lock.c_str(), &save.hold), th::LockTry::kTaken);
      }
      ASSERT_TRUE(th_test::write_file(save.main, half_written));
      ASSERT_TRUE(th_test::write_file(save.copy, half_written));
      save.waits = 0;
      save.release_after = lock_file ? 3 : 1;
      int code = -1;
      try {
        code = c.run(save.main);
      } catch (const taskhist::ToolError& e) {
        code = e.code();
      }
      if (lock_file) {
        EXPECT_EQ(code, taskhist::kExitOk);
        EXPECT_EQ(save.waits, 3u);
        std::unique_ptr<th::ProcessLock> after;
        EXPECT_EQ(th::real_file_system().try_lock(lock.c_str(), &after), th::LockTry::kTaken)
            << "the command still holds the lock";
      } else {
        EXPECT_EQ(code, taskhist::kExitData);
        EXPECT_EQ(save.waits, 0u);
        EXPECT_EQ(taskhist::path_kind(lock), taskhist::PathKind::kMissing);
      }
      save.hold.reset();
    }
  }
  th::set_sleep_for_testing(nullptr);
  g_save = nullptr;
}

// A history of 20 nodes named by `tag`, saved by the library at `path`
// (and its copy); gives the main file's bytes.
th_test::Bytes saved_history(const std::string& path, const std::string& tag) {
  ::uninit();
  ::init(path.c_str(), uint32_t(path.size()));
  history_builder::Built built;
  EXPECT_TRUE(history_builder::bare_root());
  EXPECT_TRUE(history_builder::grow(20, tag, 8, &built));
  EXPECT_EQ(::flush_to_disk(), 0);
  ::uninit();
  return th_test::read_file(path);
}

// Another process's hold of a history's lock in the tests of the
// commands that write: at every wait the command asks for it checks that
// neither file of the history changed while the hold is out, and it lets
// go at its release_after-th wait (0: never), having first put `save`
// (when not empty) in both files, as a host's save that ends then.
struct ForeignHold {
  std::unique_ptr<th::ProcessLock> hold;
  std::string main;
  th_test::Bytes main_bytes, copy_bytes, save;
  uint32_t waits = 0, release_after = 0;
  void take() {
    ASSERT_EQ(th::real_file_system().try_lock((main + ".lock").c_str(), &hold),
              th::LockTry::kTaken);
    main_bytes = th_test::read_file(main);
    copy_bytes = th_test::read_file(main + ".bak");
    waits = 0;
  }
};
ForeignHold* g_hold = nullptr;
void wait_for_the_hold(uint32_t) {
  ForeignHold& h = *g_hold;
  ++h.waits;
  if (h.hold == nullptr) return;
  EXPECT_EQ(th_test::read_file(h.main), h.main_bytes) << "written under another's hold";
  EXPECT_EQ(th_test::read_file(h.main + ".bak"), h.copy_bytes) << "written under another's hold";
  EXPECT_EQ(taskhist::path_kind(h.main + ".damaged"), taskhist::PathKind::kMissing);
  if (h.waits != h.release_after) return;
  if (!h.save.empty()) {
    EXPECT_TRUE(th_test::write_file(h.main, h.save));
    EXPECT_TRUE(th_test::write_file(h.main + ".bak", h.save));
  }
  h.hold.reset();
}

int exit_code_of(const std::function<int()>& run) {
  try {
    return run();
  } catch (const taskhist::ToolError& e) {
    return e.code();
  }
}

// Every command that writes a history waits while another process holds
// its lock (a host's save or load) and writes nothing meanwhile, in either
// file: recover --from-copy and the header of recover's root without a
// record, which the tool puts in place itself, and those that write
// through the library's flush. Once the hold ends, each does its work and
// lets the lock go.
TEST(ToolWriteCommands, WriteNothingWhileAnotherHoldsTheHistorysLock) {
  const th_test::TempFolder folder("tool_write_lock_");
  ForeignHold foreign;
  foreign.main = folder.file("history.dat");
  const std::string damaged = folder.file("bare.dat"), doc = folder.file("in.json");
  uint8_t header[th::kHeaderBlockSize];
  th::format_header_block(
      th::HeaderFields{th::kFormatMajor, th::kFormatMinor, th::check_value_of(th::kFcsInit), 0},
      header);
  ASSERT_TRUE(th_test::write_file(damaged, header, sizeof header));
  ASSERT_TRUE(th_test::write_file(
      doc, std::string("{\"format\":\"taskhist-export\",\"version\":1,\"root\":{\"kind\":"
                       "\"category\",\"children\":[{\"kind\":\"item\",\"text1\":\"x\"}]}}")));
  struct Command {
    const char* what;
    const char* spoiled;  // the file made not to load first, or nullptr
    std::function<int(const std::string& file)> run;
  };
  const std::vector<Command> commands = {
      {"recover --from-copy", "",
       [](const std::string& f) { return taskhist::run_restore_from_copy(f); }},
      {"recover --force, a root without a record", nullptr,
       [&](const std::string& f) { return taskhist::run_recover(damaged, f, true); }},
      {"import --force", nullptr,
       [&](const std::string& f) { return taskhist::run_import(doc, f, true); }},
      {"upgrade", ".bak", [](const std::string& f) { return taskhist::run_upgrade(f); }},
      {"demo --force", nullptr, [](const std::string& f) { return taskhist::run_demo(f, true); }},
  };
  g_hold = &foreign;
  th::set_sleep_for_testing(&wait_for_the_hold);
  for (const Command& c : commands) {
    SCOPED_TRACE(c.what);
    taskhist::remove_file(foreign.main + ".damaged");
    saved_history(foreign.main, "w");
    if (c.spoiled != nullptr) {
      const std::string spoiled = foreign.main + c.spoiled;
      th_test::Bytes b = th_test::read_file(spoiled);
      b.back() ^= 1;
      ASSERT_TRUE(th_test::write_file(spoiled, b));
    }
    foreign.take();
    foreign.release_after = 3;
    EXPECT_EQ(exit_code_of([&] { return c.run(foreign.main); }), taskhist::kExitOk);
    EXPECT_GE(foreign.waits, 3u) << "did not wait for the hold";
    EXPECT_EQ(foreign.hold, nullptr);
    std::unique_ptr<th::ProcessLock> after;
    EXPECT_EQ(th::real_file_system().try_lock((foreign.main + ".lock").c_str(), &after),
              th::LockTry::kTaken)
        << "the command still holds the lock";
    EXPECT_NE(th_test::read_file(foreign.main), foreign.main_bytes) << "nothing was written";
    foreign.hold.reset();
  }
  th::set_sleep_for_testing(nullptr);
  g_hold = nullptr;
}

// recover --from-copy meets a host's save that is running when it starts:
// it waits for it, and the file that save wrote, which loads, is neither
// replaced by the older copy nor kept aside as damaged.
TEST(ToolRestoreFromCopy, ASaveThatEndsWhileItWaitsIsKept) {
  const th_test::TempFolder folder("tool_restore_wait_");
  ForeignHold foreign;
  foreign.main = folder.file("history.dat");
  foreign.save = saved_history(folder.file("newer.dat"), "newer");
  saved_history(foreign.main, "older");
  th_test::Bytes b = th_test::read_file(foreign.main);
  b.back() ^= 1;
  ASSERT_TRUE(th_test::write_file(foreign.main, b));
  foreign.take();
  foreign.release_after = 2;
  g_hold = &foreign;
  th::set_sleep_for_testing(&wait_for_the_hold);
  const int code = exit_code_of([&] { return taskhist::run_restore_from_copy(foreign.main); });
  th::set_sleep_for_testing(nullptr);
  g_hold = nullptr;
  EXPECT_EQ(code, taskhist::kExitUsage) << "restored over a file that loads";
  EXPECT_EQ(foreign.waits, 2u);
  EXPECT_EQ(th_test::read_file(foreign.main), foreign.save);
  EXPECT_EQ(th_test::read_file(foreign.main + ".bak"), foreign.save);
  EXPECT_EQ(taskhist::path_kind(foreign.main + ".damaged"), taskhist::PathKind::kMissing);
}

// A hold that lasts for the whole wait (th::kProcessLockWaitMs by the
// waits asked of sleep_ms): recover --from-copy gives up, says so and
// leaves both files as they were.
TEST(ToolRestoreFromCopy, AHoldThatOutlastsTheWaitLeavesBothFiles) {
  const th_test::TempFolder folder("tool_restore_busy_");
  ForeignHold foreign;
  foreign.main = folder.file("history.dat");
  saved_history(foreign.main, "b");
  th_test::Bytes b = th_test::read_file(foreign.main);
  b.back() ^= 1;
  ASSERT_TRUE(th_test::write_file(foreign.main, b));
  foreign.take();
  foreign.release_after = 0;
  g_hold = &foreign;
  th::set_sleep_for_testing(&wait_for_the_hold);
  std::string message;
  int code = -1;
  try {
    code = taskhist::run_restore_from_copy(foreign.main);
  } catch (const taskhist::ToolError& e) {
    code = e.code();
    message = e.what();
  }
  th::set_sleep_for_testing(nullptr);
  g_hold = nullptr;
  EXPECT_EQ(code, taskhist::kExitUsage);
  EXPECT_NE(message.find("held the history's lock"), std::string::npos) << message;
  EXPECT_NE(message.find("nothing was written"), std::string::npos) << message;
  EXPECT_GT(foreign.waits, 1u);
  EXPECT_EQ(th_test::read_file(foreign.main), foreign.main_bytes);
  EXPECT_EQ(th_test::read_file(foreign.main + ".bak"), foreign.copy_bytes);
  EXPECT_EQ(taskhist::path_kind(foreign.main + ".damaged"), taskhist::PathKind::kMissing);
}

// The real file system, but at the first look at where the history's
// links lead once the command holds the history's lock (--from-copy has
// checked the copy then, and copies it next) another program writes
// `junk` over the copy.
class CopyChangedAtResolve final : public th::FileSystem {
 public:
  CopyChangedAtResolve(std::string copy, th_test::Bytes junk)
      : copy_(std::move(copy)), junk_(std::move(junk)) {}
  bool changed() const { return changed_; }

  std::unique_ptr<th::File> open_for_reading(const char* path) override {
    return real_.open_for_reading(path);
  }
  std::unique_ptr<th::File> open_for_update(const char* path) override {
    return real_.open_for_update(path);
  }
  std::unique_ptr<th::File> create_committed(const char* path) override {
    return real_.create_committed(path);
  }
  std::unique_ptr<th::File> open_committed(const char* path) override {
    return real_.open_committed(path);
  }
  bool stamp(const char* path, th::FileStamp* out) override { return real_.stamp(path, out); }
  bool look(const char* path, th::FileStamp* out, void* head, size_t n, size_t* got) override {
    return real_.look(path, out, head, n, got);
  }
  bool replace(const char* from, const char* to) override { return real_.replace(from, to); }
  bool remove(const char* path) override { return real_.remove(path); }
  bool link(const char* from, const char* to) override { return real_.link(from, to); }
  // The real file system's requests; an exclusive hold that is taken
  // marks the lock held.
  std::unique_ptr<th::LockRequest> request_lock(const char* path, th::LockMode mode) override {
    class Marking final : public th::LockRequest {
     public:
      Marking(std::unique_ptr<th::LockRequest> real, bool* locked)
          : real_(std::move(real)), locked_(locked) {}
      th::LockTry attempt(std::unique_ptr<th::ProcessLock>* out) override {
        const th::LockTry got = real_->attempt(out);
        *locked_ = *locked_ || got == th::LockTry::kTaken;
        return got;
      }

     private:
      std::unique_ptr<th::LockRequest> real_;
      bool* locked_;
    };
    return std::make_unique<Marking>(real_.request_lock(path, mode),
                                     mode == th::LockMode::kExclusive ? &locked_ : &ignored_);
  }
  std::string resolve(const char* path) override {
    if (locked_ && !changed_) {
      changed_ = true;
      EXPECT_TRUE(th_test::write_file(copy_, junk_));
    }
    return real_.resolve(path);
  }
  void take_mode(const char* from, const char* to) override { real_.take_mode(from, to); }

 private:
  th::FileSystem& real_ = th::real_file_system();
  std::string copy_;
  th_test::Bytes junk_;
  bool locked_ = false;
  bool ignored_ = false;  // what shared holds mark
  bool changed_ = false;
};

// A copy that changes after --from-copy found that it loads and before it
// is copied (another program writes it, outside the history's lock): the
// file copied from it is read back before anything is renamed, and as it
// does not load, nothing is restored: the damaged file stays as it was,
// no kept or staged file is left, and the command says why.
TEST(ToolRestoreFromCopy, ACopyThatChangesWhileItIsCopiedRestoresNothing) {
  const th_test::TempFolder folder("tool_restore_changed_");
  const std::string file = folder.file("history.dat");
  saved_history(file, "c");
  th_test::Bytes damaged = th_test::read_file(file);
  damaged.back() ^= 1;
  ASSERT_TRUE(th_test::write_file(file, damaged));
  const th_test::Bytes junk(300, 'j');
  CopyChangedAtResolve fs(file + ".bak", junk);
  th::set_file_system_for_testing(&fs);
  std::string message;
  int code = -1;
  try {
    code = taskhist::run_restore_from_copy(file);
  } catch (const taskhist::ToolError& e) {
    code = e.code();
    message = e.what();
  }
  th::set_file_system_for_testing(nullptr);
  ASSERT_TRUE(fs.changed());
  EXPECT_EQ(code, taskhist::kExitUsage);
  EXPECT_NE(message.find("changed while it was copied; nothing was restored"), std::string::npos)
      << message;
  EXPECT_EQ(th_test::read_file(file), damaged);
  EXPECT_EQ(th_test::read_file(file + ".bak"), junk);
  for (const std::string& left : {file + ".damaged", file + ".restoring"}) {
    EXPECT_EQ(taskhist::path_kind(left), taskhist::PathKind::kMissing) << left;
  }
}

#ifndef _WIN32
// The file recover --from-copy puts in FILE's place has FILE's mode, and
// where FILE is a symbolic link, it takes the place of the link's target
// (with the damaged file kept beside it) and the link stays, as a save of
// the library treats a linked history.
TEST(ToolRestoreFromCopy, KeepsTheModeAndTheLink) {
  const th_test::TempFolder folder("tool_restore_mode_");
  std::filesystem::create_directory(folder.path() / "real");
  struct Case {
    const char* what;
    mode_t mode;
    bool linked;
  } cases[] = {{"a file of mode 0640", 0640, false}, {"a link to a file of mode 0660", 0660, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = folder.file(c.linked ? "linked.dat" : "plain.dat");
    const std::string target = c.linked ? folder.file("real/target.dat") : file;
    const th_test::Bytes copy = saved_history(target, "m");
    ASSERT_TRUE(th_test::write_file(file + ".bak", copy));
    th_test::Bytes damaged = copy;
    damaged.back() ^= 1;
    ASSERT_TRUE(th_test::write_file(target, damaged));
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (c.linked) {
      ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    }
    EXPECT_EQ(exit_code_of([&] { return taskhist::run_restore_from_copy(file); }),
              taskhist::kExitOk);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.linked) << "the link was replaced";
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(th_test::read_file(target), copy);
    EXPECT_EQ(th_test::read_file(target + ".damaged"), damaged);
  }
}
#endif

// Records for the files rescue_blocks reads, packed as a save packs them.
th_test::Bytes packed_category(const char* name) {
  CategoryInfo c{};
  c.name_len = uint32_t(std::strlen(name));
  std::memcpy(c.name, name, c.name_len);
  th_test::Bytes out(th::pack_record(0, &c, nullptr));
  th::pack_record(0, &c, out.data());
  return out;
}

th_test::Bytes packed_item(const char* url) {
  ItemInfo i{};
  i.text1_len = uint32_t(std::strlen(url));
  std::memcpy(i.text1, url, i.text1_len);
  th_test::Bytes out(th::pack_record(1, &i, nullptr));
  th::pack_record(1, &i, out.data());
  return out;
}

taskhist::Rescue rescue_of(const th_test::Bytes& file) {
  return taskhist::rescue_blocks(std::string(file.begin(), file.end()));
}

// A node line of its own, for lines that no block of HistoryBytes holds.
th_test::Bytes line_of(uint32_t parent, uint32_t id, int32_t kind, uint32_t record_length) {
  th::LineFields l;
  l.parent_id = parent;
  l.node_id = id;
  l.kind = kind;
  l.record_length = record_length;
  th_test::Bytes line(th::kNodeLineSize);
  th::format_node_line(l, line.data());
  return line;
}

// The header's check value and node count are held against the blocks
// read: a changed record byte (every block still readable) or a count one
// off makes the file damaged, as a load refuses it.
TEST(ToolRescue, TheHeaderIsHeldAgainstTheBlocksRead) {
  const th_test::Bytes root = packed_category("root"), cat = packed_category("music");
  const th_test::Bytes item = packed_item("http://example.com/a.zip");
  auto file = [&](int count_off) {
    th_test::HistoryBytes b;
    b.block(1, 1, 0, root).block(1, 2, 0, cat).block(2, 3, 1, item);
    if (count_off != 0) b.count(uint32_t(3 + count_off));
    return b.build();
  };
  th_test::Bytes changed = file(0);
  const std::string url = "example.com";
  auto at = std::search(changed.begin(), changed.end(), url.begin(), url.end());
  ASSERT_NE(at, changed.end());
  *at = 'E';  // still a valid record
  struct Case {
    const char* what;
    th_test::Bytes bytes;
    bool check_ok, count_ok;
  } cases[] = {
      {"a sound file", file(0), true, true},
      {"a changed record byte", changed, false, true},
      {"a node count one more", file(1), true, false},
      {"a node count one fewer", file(-1), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const taskhist::Rescue r = rescue_of(c.bytes);
    EXPECT_EQ(r.blocks.size(), 3u);
    EXPECT_TRUE(r.lost.empty());
    EXPECT_EQ(r.root, 0);
    EXPECT_TRUE(r.orphans.empty());
    EXPECT_EQ(r.check_ok, c.check_ok);
    EXPECT_EQ(r.count_ok, c.count_ok);
    EXPECT_EQ(r.damaged(), !(c.check_ok && c.count_ok));
  }
}

// A block that the block reader reads but whose record fails the record
// check (a length field that claims more bytes than the record holds) is
// lost, not kept; the block after it is read in its place.
TEST(ToolRescue, ABlockWhoseRecordFailsTheCheckIsLost) {
  th_test::Bytes lying = packed_item("http://example.com/lying.bin");
  const uint32_t huge = 5000;
  std::memcpy(lying.data(), &huge, 4);  // uid_len
  ASSERT_NE(th::check_packed_record(1, lying), 0);
  th_test::HistoryBytes b;
  b.block(1, 1, 0, packed_category("root")).block(1, 2, 0, packed_category("music"));
  const uint64_t lying_at = b.build().size();
  b.block(2, 3, 1, lying).block(2, 4, 1, packed_item("http://example.com/b.zip"));
  const taskhist::Rescue r = rescue_of(b.build());
  ASSERT_EQ(r.blocks.size(), 3u);
  EXPECT_EQ(r.blocks[2].line.node_id, 4u);
  ASSERT_EQ(r.lost.size(), 1u);
  EXPECT_EQ(r.lost[0].begin, lying_at);
  EXPECT_EQ(r.lost[0].end, lying_at + th::kNodeLineSize + lying.size());
  EXPECT_NE(r.lost[0].reason.find("record: "), std::string::npos) << r.lost[0].reason;
  EXPECT_EQ(r.children_of(1), std::vector<size_t>{2});
  EXPECT_TRUE(r.damaged());
}

// How blocks are linked: the root is the first block read when it is a
// category that names itself as its parent or stands right after the
// header; a block goes below the first earlier block of its parent's id,
// and only when that is a category; otherwise it is an orphan.
TEST(ToolRescue, BlocksAreLinkedToTheFirstCategoryOfTheirParentsId) {
  const th_test::Bytes root = packed_category("root"), cat = packed_category("c");
  const th_test::Bytes item = packed_item("http://example.com/i");
  const th_test::Bytes junk = th_test::bytes_of("junk");
  struct Case {
    const char* what;
    th_test::Bytes bytes;
    int64_t root;
    std::vector<std::vector<size_t>> children;  // per block read
    std::vector<size_t> orphans;
    const char* why_orphan;  // of the first orphan
  };
  const Case cases[] = {
      {"a root that names itself, after bytes that are no block",
       th_test::HistoryBytes().raw(junk).block(1, 1, 0, root).block(1, 2, 0, cat).build(),
       0,
       {{1}, {}},
       {},
       ""},
      {"a first block after such bytes that names another parent",
       th_test::HistoryBytes().raw(junk).block(9, 1, 0, root).block(1, 2, 0, cat).build(),
       -1,
       {{1}, {}},
       {0},
       "parent 00000009 was not saved"},
      {"a block whose parent is an item",
       th_test::HistoryBytes()
           .block(1, 1, 0, root)
           .block(1, 2, 0, cat)
           .block(2, 3, 1, item)
           .block(3, 4, 0, cat)
           .build(),
       0,
       {{1}, {2}, {}, {}},
       {3},
       "its parent is an item"},
      {"two categories of one id: the first takes the children",
       th_test::HistoryBytes()
           .block(1, 1, 0, root)
           .block(1, 2, 0, cat)
           .block(1, 2, 0, cat)
           .block(2, 5, 1, item)
           .build(),
       0,
       {{1, 2}, {3}, {}, {}},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const taskhist::Rescue r = rescue_of(c.bytes);
    ASSERT_EQ(r.blocks.size(), c.children.size());
    EXPECT_EQ(r.root, c.root);
    EXPECT_EQ(r.children, c.children);
    EXPECT_EQ(r.orphans, c.orphans);
    if (!c.orphans.empty()) {
      EXPECT_EQ(r.blocks[c.orphans[0]].why_orphan, c.why_orphan);
    }
  }
}

// A stretch lost after a broken line counts every "item=" line in it,
// also one whose line ends exactly at the end of the file (its record cut
// off): the broken block and that one, two at least.
TEST(ToolRescue, ALostStretchCountsALineThatEndsTheFile) {
  const th_test::Bytes item = packed_item("http://example.com/i");
  th_test::Bytes broken = line_of(2, 4, 1, uint32_t(item.size()));
  broken[0] = 'x';
  th_test::HistoryBytes b;
  b.block(1, 1, 0, packed_category("root")).block(1, 2, 0, packed_category("c"));
  b.block(2, 3, 1, item);
  const uint64_t lost_at = b.build().size();
  b.raw(broken).raw(item).raw(line_of(2, 5, 1, uint32_t(item.size())));
  const th_test::Bytes file = b.count(5).build();
  const taskhist::Rescue r = rescue_of(file);
  EXPECT_EQ(r.blocks.size(), 3u);
  ASSERT_EQ(r.lost.size(), 1u);
  EXPECT_EQ(r.lost[0].begin, lost_at);
  EXPECT_EQ(r.lost[0].end, file.size());
  EXPECT_EQ(r.lost[0].blocks, 2u);
}

using Case = bool (*)(const uint8_t*, size_t, std::string*);

struct ToolTarget {
  const char* name;
  Case run;
};

// The tool's fuzz targets this system runs in one process: the file cases
// need POSIX (the fuzz build's system).
std::vector<ToolTarget> tool_targets() {
  std::vector<ToolTarget> t = {{"tool_text", fuzzing::run_tool_text_case}};
#ifndef _WIN32
  t.push_back({"tool_import", fuzzing::run_import_case});
  t.push_back({"tool_check", fuzzing::run_check_case});
  t.push_back({"tool_upgrade", fuzzing::run_upgrade_case});
  t.push_back({"tool_roundtrip", fuzzing::run_roundtrip_case});
  t.push_back({"tool_changing", fuzzing::run_changing_case});
  t.push_back({"tool_recover", fuzzing::run_recover_case});
#endif
  return t;
}

TEST(ToolFuzzRegressions, EveryKeptInputPasses) {
  const std::filesystem::path dir = fuzzing::regressions_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t count = 0;
  for (const ToolTarget& t : tool_targets()) {
    if (!std::filesystem::is_directory(dir / t.name)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir / t.name)) {
      if (entry.path().extension() != ".hex") continue;
      const std::vector<uint8_t> input = fuzzing::read_hex(entry.path());
      std::string error;
      EXPECT_TRUE(t.run(input.data(), input.size(), &error)) << entry.path() << ": " << error;
      ++count;
    }
  }
  EXPECT_GT(count, 0u) << "no kept inputs under " << dir;
}

#ifndef _WIN32
TEST(ToolFuzzRegressions, EverySeedPassesItsCase) {
  const std::vector<std::pair<ToolTarget, std::vector<std::string>>> seeds = {
      {{"tool_text", fuzzing::run_tool_text_case}, fuzzing::text_seeds()},
      {{"tool_import", fuzzing::run_import_case}, fuzzing::import_seeds()},
      {{"tool_check", fuzzing::run_check_case}, fuzzing::check_seeds()},
      {{"tool_upgrade", fuzzing::run_upgrade_case}, fuzzing::upgrade_seeds()},
      {{"tool_roundtrip", fuzzing::run_roundtrip_case}, fuzzing::roundtrip_seeds()},
      {{"tool_changing", fuzzing::run_changing_case}, fuzzing::changing_seeds()},
      {{"tool_recover", fuzzing::run_recover_case}, fuzzing::recover_seeds()},
  };
  for (const auto& [target, inputs] : seeds) {
    EXPECT_FALSE(inputs.empty()) << target.name;
    for (const std::string& s : inputs) {
      std::string error;
      EXPECT_TRUE(target.run(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &error))
          << target.name << ": " << error;
    }
  }
}
#endif

}  // namespace
