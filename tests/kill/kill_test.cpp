// Kill test: a child process keeps a large history and flushes it in a
// loop, each time as a new generation (every item record and the root's
// name carry the generation number, which as a rule keeps every record's
// size, so that most flushes are patched saves; every third generation
// also changes the tree's shape and back, so that its flush writes both
// files whole); the parent kills it with SIGKILL at
// a random moment, then loads the files itself with a fresh init. The
// history loaded must be complete and of one generation: the last one the
// child reported as flushed, or the one it was flushing. The next child
// goes on from what is on disk.
//
// With --two, every round after the first runs two writers of the same
// history at once, each flushing generations of its own and each killed
// at a random moment; the history loaded afterwards must be complete and
// of one writer, a generation it flushed or was flushing.
//
// With --reader, one writer saves the history whole without pause (its
// tree changes shape every generation, so that every flush writes both
// files whole) while this process starts and ends a session over it
// TH_READER_INITS times: each init must give 0 and a complete history of
// one generation, whichever moment of a save it meets. The writer is
// killed at the end.
//
//   th_kill_test [--two | --reader] [folder]     (default: a new folder under $TEST_TMPDIR, else
//   /tmp) TH_KILL_COUNT   kills (default 25) TH_KILL_NODES   nodes of the history (default 2000)
//   TH_KILL_SEED    seed of the kill moments (default 1)
//   TH_READER_INITS sessions of --reader (default 300)
//   TH_KILL_LOCK    with --two: what stands at the lock file's name from the
//                   second round on, a lock file no writer can use: "folder",
//                   "fifo", "devnull" (a link to /dev/null), "dangling" (a
//                   link into a missing folder); the writers must still take
//                   turns (through the folder's lock)
//
// Exit status 0 when every load held; the last line gives the figures.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "history_builder.h"
#include "taskhistory.h"

namespace {

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

// ---- The child ------------------------------------------------------------------

// The generation a loaded tree carries in its root's name ("gen=" and the
// number, then the writer's tag), or -1; *tag (when given) gets the tag.
long root_generation(std::string* tag = nullptr) {
  CategoryInfo root{};
  if (::get_root_info(&root) != 0) return -1;
  const std::string name(reinterpret_cast<const char*>(root.name), root.name_len);
  if (name.rfind("gen=", 0) != 0) return -1;
  char* end = nullptr;
  const long g = std::strtol(name.c_str() + 4, &end, 10);
  if (tag != nullptr) *tag = end;
  return g;
}

// Every item and the root carry generation g of the writer `tag` (empty
// for the one writer of the plain kill test). Every `reshape`-th
// generation also adds a category and deletes it again, so that its flush
// saves both files whole.
bool write_generation(const history_builder::Built& b, long g, const std::string& tag,
                      long reshape) {
  for (size_t i = 0; i < b.items.size(); ++i) {
    ItemInfo it = history_builder::item_record(
        "g" + std::to_string(g) + tag + ":" + std::to_string(i), uint32_t(i), 24);
    it.id = b.items[i];
    if (::update_item_info(&it) != 0) return false;
  }
  CategoryInfo root = history_builder::category_record("gen=" + std::to_string(g) + tag, 1);
  root.id = ::get_root_info(nullptr);
  if (::update_category_info(&root) != 0) return false;
  if (g % reshape != 0) return true;
  CategoryInfo extra = history_builder::category_record("passing", 2);
  return ::add_category_to_category(root.id, &extra) == 0 && ::delete_category(extra.id) == 0;
}

// Never returns: flushes generation after generation as the writer `tag`,
// reporting each completed one on `report`; exits 3 on any failure. A
// writer with a tag counts on from the generation it loaded, whoever
// wrote it. Every `reshape`-th generation is a whole save.
[[noreturn]] void child(const std::string& path, uint32_t nodes, int report,
                        const std::string& tag = "", long reshape = 3) {
  long g = ::init(path.c_str(), uint32_t(path.size())) == 0 ? root_generation() : -1;
  // Two writers start from a saved history: at every moment one of its
  // files loads whole, whatever the other writer is doing.
  if (!tag.empty() && g < 0) {
    std::fprintf(stderr, "writer %s: init found no history\n", tag.c_str());
    _exit(3);
  }
  if (g < 0) {
    history_builder::Built b;
    if (!history_builder::bare_root() || !history_builder::grow(nodes - 1, "k", 24, &b)) _exit(3);
  }
  const history_builder::Built b = history_builder::enumerate();
  // A writer with a tag first tells where it starts.
  if (!tag.empty() && write(report, &g, sizeof g) != sizeof g) _exit(3);
  for (;;) {
    ++g;
    if (!write_generation(b, g, tag, reshape)) _exit(3);
    if (::flush_to_disk() != 0) {
      std::fprintf(stderr, "writer %s: a flush failed\n", tag.c_str());
      _exit(3);
    }
    if (write(report, &g, sizeof g) != sizeof g) _exit(3);
  }
}

// ---- The parent -------------------------------------------------------------------

// The generation of a complete history in the store: every item carries
// the root's generation and writer and there are exactly `items` of them;
// -1 else. *tag (when given) gets the writer's tag.
long complete_generation(size_t items, std::string* tag = nullptr) {
  std::string writer;
  const long g = root_generation(&writer);
  if (tag != nullptr) *tag = writer;
  const history_builder::Built b = history_builder::enumerate();
  if (g < 0 || b.items.size() != items) return -1;
  const std::string want = "http://example.org/g" + std::to_string(g) + writer + ":";
  static ItemInfo it;
  for (size_t at = 0; at < b.categories.size(); ++at) {
    for (uint32_t i = 0; ::get_item_info(b.categories[at], i, &it) == 0 && it.id != 0; ++i) {
      if (std::strncmp(reinterpret_cast<const char*>(it.text1), want.c_str(), want.size()) != 0)
        return -1;
      it.id = 0;
    }
  }
  return g;
}

// Reads every generation the child reported; the last one, or `last`.
long drain(int fd, long last) {
  long g = 0;
  while (read(fd, &g, sizeof g) == sizeof g) last = g;
  return last;
}

struct Figures {
  uint64_t kills = 0, loads_old = 0, loads_new = 0, failures = 0;
  long generations = -1;  // of the tree last loaded
  std::string last_tag;   // its writer's tag
};

using Clock = std::chrono::steady_clock;

// Waits for the child's next report; its generation, or -1 at the end.
long next_report(int fd) {
  long g = -1;
  return read(fd, &g, sizeof g) == sizeof g ? g : -1;
}

// One child, killed after `delay` (or, when `calibrate` is given, once it
// has reported two generations: *calibrate then gets the time from the
// start to the second report). Then the check. False on a failure.
bool one_kill(const std::string& path, uint32_t nodes, std::chrono::microseconds delay,
              Clock::duration* calibrate, Figures* f) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    child(path, nodes, fds[1]);
  }
  close(fds[1]);
  if (calibrate != nullptr) {
    long g = next_report(fds[0]);
    if (g >= 0) f->generations = g;
    g = next_report(fds[0]);
    if (g >= 0) f->generations = g;
    *calibrate = Clock::now() - start;
  } else {
    std::this_thread::sleep_for(delay);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ++f->kills;
  const long done = drain(fds[0], f->generations);
  close(fds[0]);
  if (!WIFSIGNALED(status)) return std::fprintf(stderr, "the child failed (%d)\n", status), false;
  const int32_t r = ::init(path.c_str(), uint32_t(path.size()));
  const long g = r == 0 ? complete_generation(nodes - 1 - (nodes - 1 + 7) / 8) : -1;
  ::uninit();
  if (done < 0 && r == -4) return true;  // killed before the first flush ended
  if (g != done && g != done + 1) {
    std::fprintf(stderr, "kill %llu: init %d, generation %ld, last flushed %ld\n",
                 (unsigned long long)f->kills, r, g, done);
    return false;
  }
  (g == done ? f->loads_old : f->loads_new) += 1;
  f->generations = g;
  return true;
}

// Two writers of one history, each killed at a moment of its own: every
// flush of theirs waits for the other's to end, and finds the files as
// the other left them. The history loaded afterwards must be complete and
// of one writer, a generation that writer flushed or was flushing.
bool two_writers(const std::string& path, uint32_t nodes, Clock::duration cycle, std::mt19937& rng,
                 Figures* f) {
  const char* tags[2] = {"/a", "/b"};
  int fds[2][2];
  pid_t pids[2];
  for (int w = 0; w < 2; ++w) {
    if (pipe(fds[w]) != 0) return false;
    pids[w] = fork();
    if (pids[w] < 0) return false;
    if (pids[w] == 0) {
      close(fds[w][0]);
      child(path, nodes, fds[w][1], tags[w]);
    }
    close(fds[w][1]);
  }
  const auto window =
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(cycle).count()) + 1;
  long start[2] = {-1, -1};  // the generation each writer loaded (-1: it told none)
  long done[2] = {-1, -1};   // the last one it flushed (its start if none)
  bool failed = false;
  const int first = int(rng() % 2);
  for (int which : {first, 1 - first}) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % window));
    kill(pids[which], SIGKILL);
    int status = 0;
    waitpid(pids[which], &status, 0);
    ++f->kills;
    if (read(fds[which][0], &start[which], sizeof start[which]) != sizeof start[which]) {
      start[which] = -1;
    }
    done[which] = drain(fds[which][0], start[which]);
    close(fds[which][0]);
    if (!WIFSIGNALED(status)) {
      std::fprintf(stderr, "writer %s failed (%d)\n", tags[which], status);
      failed = true;
    }
  }
  if (failed) return false;
  const int32_t r = ::init(path.c_str(), uint32_t(path.size()));
  std::string tag;
  const long g = r == 0 ? complete_generation(nodes - 1 - (nodes - 1 + 7) / 8, &tag) : -1;
  ::uninit();
  const int w = tag == tags[0] ? 0 : tag == tags[1] ? 1 : -1;
  // The tree on disk before the writers, or one a writer saved or was
  // saving.
  const bool before = tag == f->last_tag && g == f->generations;
  const bool saved = w >= 0 && start[w] >= 0 && g > start[w] && g <= done[w] + 1;
  const bool known = g >= 0 && (before || saved);
  if (r != 0 || !known) {
    std::fprintf(stderr,
                 "round %llu: init %d, generation %ld of writer \"%s\"; writers from %ld to %ld "
                 "and from %ld to %ld\n",
                 (unsigned long long)f->kills / 2, r, g, tag.c_str(), start[0], done[0], start[1],
                 done[1]);
    return false;
  }
  (w >= 0 && g == done[w] ? f->loads_old : f->loads_new) += 1;
  f->generations = g;
  f->last_tag = tag;
  return true;
}

// One writer saving whole without pause, and `inits` sessions of this
// process over its history meanwhile: each init must give 0 and a
// complete history of one generation. False when one did not, or the
// writer failed (it died of anything but this process's kill).
bool readers(const std::string& path, uint32_t nodes, uint64_t inits, Figures* f) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    child(path, nodes, fds[1], "", 1);
  }
  close(fds[1]);
  // Both files (and the lock file beside them) exist once the writer
  // reported its first generation; the later reports are read between the
  // sessions, without waiting.
  const long first = next_report(fds[0]);
  long last = first;
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const size_t items = nodes - 1 - (nodes - 1 + 7) / 8;
  uint64_t failed = 0;
  // The sessions go on past `inits` until the writer reported a save made
  // while they ran, however slow either is (it saves without pause, so one
  // comes unless it died).
  bool writer_alive = true;
  int status = 0;
  for (uint64_t i = 0; first >= 0 && writer_alive && (i < inits || last == first); ++i) {
    const int32_t r = ::init(path.c_str(), uint32_t(path.size()));
    const long g = r == 0 ? complete_generation(items) : -1;
    ::uninit();
    last = drain(fds[0], last);
    writer_alive = waitpid(pid, &status, WNOHANG) == 0;
    if (r == 0 && g >= 0) {
      ++f->loads_new;
      f->generations = std::max(f->generations, g);
      continue;
    }
    if (++failed <= 5) {
      std::fprintf(stderr, "session %llu: init %d, generation %ld\n", (unsigned long long)i, r, g);
    }
  }
  kill(pid, SIGKILL);
  if (writer_alive) waitpid(pid, &status, 0);
  last = drain(fds[0], last);
  close(fds[0]);
  std::printf(
      "[kill] --reader: %llu of %llu inits failed; the writer saved generations %ld to %ld\n",
      (unsigned long long)failed, (unsigned long long)inits, first, last);
  f->failures += failed;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    return std::fprintf(stderr, "the writer failed (%d)\n", status), false;
  }
  if (first < 0) return std::fprintf(stderr, "the writer saved nothing\n"), false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool two = argc > 1 && std::strcmp(argv[1], "--two") == 0;
  const bool reader = argc > 1 && std::strcmp(argv[1], "--reader") == 0;
  if (two || reader) {
    --argc;
    ++argv;
  }
  const char* tmp = std::getenv("TEST_TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/th_kill_XXXXXX";
  const std::string dir = argc > 1 ? argv[1] : (mkdtemp(&tmpl[0]) ? tmpl : "");
  if (dir.empty()) return 2;
  const std::string path = dir + "/history.dat";
  const uint64_t count = env_or("TH_KILL_COUNT", 25);
  const auto nodes = uint32_t(env_or("TH_KILL_NODES", 2000));
  std::mt19937 rng(uint32_t(env_or("TH_KILL_SEED", 1)));
  ::uninit();
  Figures f;
  if (reader) {
    const bool held = readers(path, nodes, env_or("TH_READER_INITS", 300), &f);
    for (const char* end : {"", ".bak", ".lock"}) std::remove((path + end).c_str());
    if (argc <= 1) rmdir(dir.c_str());
    return held && f.failures == 0 ? 0 : 1;
  }
  // The first child builds the history and flushes it twice; the time it
  // takes bounds the kill moments of the others (start-up, load and two
  // flushes), so kills fall anywhere in a child's life.
  Clock::duration cycle{};
  if (!one_kill(path, nodes, {}, &cycle, &f)) ++f.failures;
  const auto window =
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(cycle).count()) + 1;
  const std::string lock = path + ".lock";
  const char* odd = std::getenv("TH_KILL_LOCK");
  const std::string kind = two && odd != nullptr ? odd : "";
  if (!kind.empty()) {
    std::remove(lock.c_str());
    const bool made = kind == "folder"    ? ::mkdir(lock.c_str(), 0777) == 0
                      : kind == "fifo"    ? ::mkfifo(lock.c_str(), 0666) == 0
                      : kind == "devnull" ? ::symlink("/dev/null", lock.c_str()) == 0
                      : kind == "dangling"
                          ? ::symlink((dir + "/missing/x").c_str(), lock.c_str()) == 0
                          : false;
    if (!made) return 2;
  }
  for (uint64_t i = 1; i < count; ++i) {
    if (two) {
      if (!two_writers(path, nodes, cycle, rng, &f)) ++f.failures;
      continue;
    }
    const auto delay = std::chrono::microseconds(rng() % window);
    if (!one_kill(path, nodes, delay, nullptr, &f)) ++f.failures;
  }
  struct stat st {};
  const bool still =
      kind.empty() || (::lstat(lock.c_str(), &st) == 0 && (kind == "folder" ? S_ISDIR(st.st_mode)
                                                           : kind == "fifo" ? S_ISFIFO(st.st_mode)
                                                                            : S_ISLNK(st.st_mode)));
  if (!still) ++f.failures;  // a writer replaced what stood there
  std::remove(path.c_str());
  std::remove((path + ".bak").c_str());
  if (kind == "folder") {
    rmdir(lock.c_str());
  } else {
    std::remove(lock.c_str());
  }
  if (argc <= 1) rmdir(dir.c_str());
  std::printf(
      "[kill] %llu kills, %llu failures; loaded the last flushed generation %llu times, "
      "the one being flushed %llu times; %ld generations in all\n",
      (unsigned long long)f.kills, (unsigned long long)f.failures, (unsigned long long)f.loads_old,
      (unsigned long long)f.loads_new, f.generations + 1);
  return f.failures == 0 && f.loads_old + f.loads_new > 0 ? 0 : 1;
}
