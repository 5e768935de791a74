// The crash check: replays the system calls that a traced host made in its
// history folder (strace -f -y -xx, see crashcheck.sh) and loads, each in a
// new process, every state that a power cut could have left on the disk.
//
// The disk below the trace: a file's data is durable once the file is
// committed (fsync or fdatasync of one of its descriptors); a create, a
// rename, a link or an unlink in the folder once the folder is committed
// (fsync of a descriptor of the folder). Until then each write, cut,
// create, rename, link and unlink is pending. At a power cut any subset of
// the pending ones may have reached the disk, in the order they were made,
// and a write may have reached it torn at a 512- or a 4096-byte boundary
// (its head up to the first or the last boundary within it, or its tail
// from the last one). For every stretch between two commits (and after the
// last) the check builds every such state of the pending operations at
// its end (which includes the state after every prefix of them, as a kill
// leaves it), or, when there are more than --exhaustive of them, every
// prefix and --samples states drawn at random (--seed). A state that can
// arise before a commit can arise just before it too, so this covers every
// moment.
//
// Each state's main file and copy are written into a scratch folder and
// loaded by th_crash_load; the tree it loads must be one that the host's
// events allow at that moment: the tree of the last flush that returned 0
// or of a flush that began after it; before any flush returned 0, also the
// tree the folder held before the host started. init must give 0, unless
// that tree of before is what it loads with the same result; where no
// history existed before, -4 (the default tree, whose uids differ from one
// session to the next) stands for it. Anything else (no history, a tree no flush wrote, a
// tree older than the last flush that returned 0) is a failure: the state
// is printed and its files kept in --keep.
//
// Usage:
//   th_crashcheck --trace T --folder F --name H --events E --initial I
//                 --loader L --scratch S [--keep K] [--exhaustive N]
//                 [--samples N] [--seed N]
// F is the history folder as the host saw it, H the history's file name
// in it, E the host's events file, I a copy of F taken before the host ran
// (cp -a: hard links kept), S an empty folder for the states, K where a
// failing state's files go.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Bytes = std::string;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "th_crashcheck: %s\n", what.c_str());
  std::exit(2);
}

// ---- Reading the trace ------------------------------------------------------

// One argument or result annotation as strace printed it.
struct Arg {
  std::string raw;  // as printed, annotations and strings still escaped
  Bytes text;       // a string argument, decoded ("" when none)
  bool is_string = false;
  bool truncated = false;  // a string strace cut short ("...")
  long long number = 0;    // the leading integer (an fd, a length, an offset)
  bool has_number = false;
  Bytes path;  // the <...> annotation of a descriptor, decoded
  bool has_path = false;
};

struct Call {
  int pid = 0;
  std::string name;
  std::vector<Arg> args;
  long long result = -1;
  Bytes result_path;  // the annotation of a returned descriptor
  size_t line = 0;    // in the trace file
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes strace's escapes (-xx gives \xNN for every byte; the usual C
// escapes are taken too) from s[from, to).
Bytes unescape(const std::string& s, size_t from, size_t to) {
  Bytes out;
  out.reserve((to - from) / 4 + 1);
  for (size_t i = from; i < to; ++i) {
    if (s[i] != '\\' || i + 1 >= to) {
      out.push_back(s[i]);
      continue;
    }
    const char e = s[++i];
    if (e == 'x' && i + 2 < to && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else if (e == 'n') {
      out.push_back('\n');
    } else if (e == 't') {
      out.push_back('\t');
    } else if (e == 'r') {
      out.push_back('\r');
    } else if (e == 'v') {
      out.push_back('\v');
    } else if (e == 'f') {
      out.push_back('\f');
    } else if (e >= '0' && e <= '7') {
      int v = e - '0';
      for (int k = 0; k < 2 && i + 1 < to && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
        v = v * 8 + (s[++i] - '0');
      }
      out.push_back(static_cast<char>(v));
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// Parses "123<path>" or "AT_FDCWD<path>" or a plain word into *a.
void parse_word(const std::string& w, Arg* a) {
  a->raw = w;
  size_t i = 0;
  if (i < w.size() && (w[i] == '-' || (w[i] >= '0' && w[i] <= '9'))) {
    a->number = std::strtoll(w.c_str(), nullptr, 0);
    a->has_number = true;
  }
  const size_t lt = w.find('<');
  if (lt != std::string::npos && w.back() == '>') {
    a->path = unescape(w, lt + 1, w.size() - 1);
    a->has_path = true;
  }
}

// Splits the text between a call's parentheses into its arguments.
std::vector<Arg> split_args(const std::string& s) {
  std::vector<Arg> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    Arg a;
    if (s[i] == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      a.is_string = true;
      a.text = unescape(s, i + 1, j);
      a.raw = s.substr(i, j + 1 - i);
      i = j + 1;
      if (s.compare(i, 3, "...") == 0) {
        a.truncated = true;
        i += 3;
      }
    } else {
      size_t j = i;
      int depth = 0;
      while (j < s.size()) {
        const char c = s[j];
        if (c == '<' || c == '[' || c == '{') ++depth;
        if (c == '>' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) break;
        ++j;
      }
      parse_word(s.substr(i, j - i), &a);
      i = j;
    }
    out.push_back(std::move(a));
    while (i < s.size() && s[i] != ',') ++i;
    if (i < s.size()) ++i;  // the comma
  }
  return out;
}

// The position of the first character after the pid (and the spaces that
// pad it) of a trace line; 0 when the line starts with no pid.
size_t after_pid(const std::string& line, int* pid) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 0 || i >= line.size() || line[i] != ' ') return 0;
  *pid = std::atoi(line.c_str());
  while (i < line.size() && line[i] == ' ') ++i;  // strace pads the pid to a width
  return i;
}

// Joins the two halves of a call that strace printed apart because another
// process's call came in between ("... <unfinished ...>", then
// "<... name resumed>..."): a call of several processes (a Wine client and
// the Wine server) or threads. *line becomes the whole call, as strace
// prints one, placed where it returned. False while a call is unfinished.
bool join_halves(std::string* line, std::map<int, std::string>* unfinished) {
  static const std::string kUnfinished = " <unfinished ...>";
  int pid = 0;
  const size_t i = after_pid(*line, &pid);
  if (i == 0) return true;
  if (line->size() >= kUnfinished.size() &&
      line->compare(line->size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
    (*unfinished)[pid] = line->substr(0, line->size() - kUnfinished.size());
    return false;
  }
  if (line->compare(i, 4, "<...") != 0) return true;
  const size_t resumed = line->find(" resumed>", i);
  auto it = unfinished->find(pid);
  if (resumed == std::string::npos || it == unfinished->end()) {
    die("a resumed call without its start: " + line->substr(0, 120));
  }
  *line = it->second + line->substr(resumed + 9);
  unfinished->erase(it);
  return true;
}

// Parses one line of `strace -f -y -xx`; false for lines that are no
// finished call (signals, exits).
bool parse_call(const std::string& line, Call* c) {
  const size_t i = after_pid(line, &c->pid);
  if (i == 0) return false;
  if (line.compare(i, 3, "---") == 0 || line.compare(i, 3, "+++") == 0) return false;
  const size_t open = line.find('(', i);
  if (open == std::string::npos) return false;
  c->name = line.substr(i, open - i);
  // The closing parenthesis: the one before the last " = " of the line,
  // spaces that pad the result to a column between them (strings are
  // escaped, so none holds a space or a parenthesis).
  const size_t equals = line.rfind(" = ");
  size_t close = equals;
  while (close != std::string::npos && close > open && line[close - 1] == ' ') --close;
  if (equals == std::string::npos || close <= open || line[close - 1] != ')') {
    die("cannot read the trace line: " + line.substr(0, 160));
  }
  --close;
  const std::string rest = line.substr(equals + 3);
  if (!rest.empty() && rest[0] == '?') return false;  // a call that never returned
  c->args = split_args(line.substr(open + 1, close - open - 1));
  c->result = std::strtoll(rest.c_str(), nullptr, 0);
  const size_t lt = rest.find('<');
  if (c->result >= 0 && lt != std::string::npos) {
    const size_t gt = rest.find('>', lt);
    if (gt != std::string::npos) c->result_path = unescape(rest, lt + 1, gt);
  }
  return true;
}

// ---- The disk model ---------------------------------------------------------

// A pending operation.
struct Op {
  enum Kind { kWrite, kCut, kBind, kUnbind, kRename };
  Kind kind = kWrite;
  int inode = -1;
  uint64_t offset = 0;  // kWrite: where; kCut: the new length
  Bytes data;           // kWrite
  std::string name;     // kBind, kUnbind: the name; kRename: the new name
  std::string from;     // kRename: the old name
  size_t line = 0;      // where in the trace
};

Op make_op(Op::Kind kind) {
  Op op;
  op.kind = kind;
  return op;
}

struct Inode {
  Bytes durable;
  Bytes current;
};

using Names = std::map<std::string, int>;

void apply_data(const Op& op, Bytes* b, uint64_t from, uint64_t to) {
  if (op.kind == Op::kCut) {
    b->resize(op.offset, '\0');
    return;
  }
  if (b->size() < to) b->resize(to, '\0');
  std::memcpy(&(*b)[from], op.data.data() + (from - op.offset), to - from);
}

void apply_names(const Op& op, Names* names) {
  switch (op.kind) {
    case Op::kBind: (*names)[op.name] = op.inode; break;
    case Op::kUnbind: {
      auto it = names->find(op.name);
      if (it != names->end() && it->second == op.inode) names->erase(it);
      break;
    }
    case Op::kRename: {
      (*names)[op.name] = op.inode;
      auto it = names->find(op.from);
      if (it != names->end() && it->second == op.inode) names->erase(it);
      break;
    }
    default: break;
  }
}

// How a pending write reached the disk: the part [from, to) of it.
struct Piece {
  uint64_t from;
  uint64_t to;
};

// The ways a pending operation may have reached the disk; the first is
// "not at all". A write: whole, or torn at a 512- or 4096-byte boundary.
std::vector<Piece> ways_of(const Op& op) {
  std::vector<Piece> ways{{0, 0}};
  if (op.kind != Op::kWrite) {
    ways.push_back({1, 1});
    return ways;
  }
  const uint64_t a = op.offset;
  const uint64_t b = op.offset + op.data.size();
  if (a == b) return ways;
  ways.push_back({a, b});
  for (uint64_t sector : {uint64_t{512}, uint64_t{4096}}) {
    const uint64_t first = (a / sector + 1) * sector;
    const uint64_t last = ((b - 1) / sector) * sector;
    if (first < b) ways.push_back({a, first});
    if (last > a) {
      ways.push_back({a, last});
      ways.push_back({last, b});
    }
  }
  std::vector<Piece> unique;
  for (const Piece& p : ways) {
    bool seen = false;
    for (const Piece& q : unique) seen = seen || (q.from == p.from && q.to == p.to);
    if (!seen) unique.push_back(p);
  }
  return unique;
}

uint64_t hash_bytes(uint64_t h, const void* data, size_t n) {
  // FNV-1a over 8-byte words, then the tail; mixed at the end.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  h ^= n;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

// ---- The loader ---------------------------------------------------------------

struct Loaded {
  int result = 0;
  std::string print;  // the fingerprint, or "crash ..."
  std::string counts;
};

class Loader {
 public:
  explicit Loader(const std::string& program) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[0]);
      close(to_child[1]);
      close(from_child[0]);
      close(from_child[1]);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      std::perror("th_crashcheck: exec of the loader");
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~Loader() {
    std::fclose(in_);
    std::fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Loaded load(const std::string& path) {
    std::fprintf(in_, "%s\n", path.c_str());
    std::fflush(in_);
    char line[256];
    if (std::fgets(line, sizeof line, out_) == nullptr) die("the loader stopped");
    Loaded l;
    std::istringstream s(line);
    std::string first;
    s >> first;
    if (first == "crash") {
      l.result = -1000;
      l.print = std::string("crash") + (line + 5);
      while (!l.print.empty() && l.print.back() == '\n') l.print.pop_back();
      return l;
    }
    l.result = std::atoi(first.c_str());
    std::string cats, items;
    s >> l.print >> cats >> items;
    l.counts = cats + " categories, " + items + " items";
    ++loads;
    return l;
  }
  size_t loads = 0;

 private:
  pid_t pid_;
  std::FILE* in_;
  std::FILE* out_;
};

// ---- The check ------------------------------------------------------------------

struct Options {
  std::string trace, folder, name, events, initial, loader, scratch, keep;
  uint64_t exhaustive = 4096;
  uint64_t samples = 512;
  uint64_t seed = 1;
};

struct Handle {
  bool folder = false;
  int inode = -1;
  uint64_t offset = 0;
  bool events = false;
};

struct Flush {
  unsigned number = 0;
  std::string print;
  bool ended = false;
  int result = 0;
};

void write_file(const std::string& path, const Bytes& b) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
    die("cannot write " + path);
  }
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Checker {
 public:
  explicit Checker(Options o) : o_(std::move(o)), loader_(o_.loader), rng_(o_.seed) {
    main_ = o_.name;
    copy_ = o_.name + ".bak";
    read_initial();
  }

  int run() {
    std::ifstream in(o_.trace);
    if (!in) die("cannot read " + o_.trace);
    std::string line;
    size_t number = 0;
    std::map<int, std::string> unfinished;
    while (std::getline(in, line)) {
      ++number;
      int pid = 0;
      if (in.eof() && after_pid(line, &pid) != 0) {
        // No newline: the call strace was detached in, printed up to its
        // arguments (a process whose call no other interrupted).
        unfinished[pid] = line;
        continue;
      }
      if (!join_halves(&line, &unfinished)) continue;
      Call c;
      if (!parse_call(line, &c)) continue;
      c.line = number;
      step(c);
      if (failures_ > 0) break;
    }
    if (!any_event_) die("the trace holds no event of the host (" + o_.events + ")");
    for (const auto& half : unfinished) {
      if (!idle_at_end(half.second)) {
        die("the trace ends inside a call in the folder: " + half.second.substr(0, 160));
      }
    }
    if (failures_ == 0) check_here(number, "the end of the trace");
    if (failures_ == 0) check_model();  // a failure stops the replay early
    std::printf(
        "%zu calls in the folder, %zu commits, %zu stretches checked, %zu states (%zu "
        "sampled stretches), %zu distinct, %zu loads; %zu flushes (%s); %s\n",
        calls_, commits_, stretches_, states_, sampled_, seen_.size(), loader_.loads,
        flushes_.size(), flush_summary().c_str(), failures_ == 0 ? "ok" : "FAILED");
    return failures_ == 0 ? 0 : 1;
  }

 private:
  void read_initial() {
    DIR* d = opendir(o_.initial.c_str());
    if (d == nullptr) die("cannot open " + o_.initial);
    std::map<std::pair<dev_t, ino_t>, int> by_id;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      const std::string p = o_.initial + "/" + n;
      if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto key = std::make_pair(st.st_dev, st.st_ino);
      auto it = by_id.find(key);
      int inode;
      if (it == by_id.end()) {
        inode = new_inode();
        inodes_[inode].durable = inodes_[inode].current = read_file(p);
        by_id[key] = inode;
      } else {
        inode = it->second;
      }
      durable_[n] = current_[n] = inode;
    }
    closedir(d);
    // What init loads from the folder as it was.
    Bytes m, c;
    const bool has_m = content_of(durable_, main_, &m, {});
    const bool has_c = content_of(durable_, copy_, &c, {});
    before_ = load_state(has_m, m, has_c, c);
    std::printf("before the host: init gives %d, tree %s (%s)\n", before_.result,
                before_.print.c_str(), before_.counts.c_str());
  }

  // The model's files at the end of the trace must be the folder's own: a
  // call that the model missed or misread (a write at another offset, a
  // create it did not see) shows here, before any verdict is trusted.
  void check_model() const {
    for (const std::string& name : {main_, copy_}) {
      struct stat st {};
      const std::string path = o_.folder + "/" + name;
      const bool exists = ::stat(path.c_str(), &st) == 0;
      auto it = current_.find(name);
      if (exists != (it != current_.end())) {
        die("the replayed trace " + std::string(exists ? "lacks " : "has ") + name +
            ", which the folder " + (exists ? "has" : "lacks"));
      }
      if (exists && read_file(path) != inodes_[it->second].current) {
        die("the replayed trace gives " + name + " other bytes than the folder holds");
      }
    }
  }

  int new_inode() {
    inodes_.push_back(Inode{});
    return static_cast<int>(inodes_.size()) - 1;
  }

  // The path with its folder's links resolved (Wine names a file through
  // its drive's link, "<prefix>/dosdevices/z:/..."): the folders of the
  // paths a trace names still exist when it is checked.
  std::string resolved(const std::string& path) const {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) return path;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    auto it = resolved_.find(folder);
    if (it == resolved_.end()) {
      char* real = ::realpath(folder.c_str(), nullptr);
      it = resolved_.emplace(folder, real != nullptr ? std::string(real) : folder).first;
      std::free(real);
    }
    return (it->second == "/" ? "" : it->second) + path.substr(slash);
  }

  // The name of a path in the folder; empty when it is not one.
  std::string name_in_folder(const std::string& given) const {
    const std::string prefix = o_.folder + "/";
    const std::string path = resolved(given);
    if (path.compare(0, prefix.size(), prefix) != 0) return "";
    const std::string rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string::npos) return "";
    return rest;
  }

  // The path a call names: an absolute string, or one relative to a
  // descriptor's annotated folder.
  std::string path_arg(const Call& c, size_t dirfd_index, size_t path_index) const {
    if (path_index >= c.args.size()) return "";
    const Bytes& p = c.args[path_index].text;
    if (!p.empty() && p[0] == '/') return p;
    if (dirfd_index < c.args.size() && c.args[dirfd_index].has_path) {
      return c.args[dirfd_index].path + "/" + p;
    }
    return p;
  }

  // The descriptor a call works on. One whose open the trace does not
  // show (a Wine client's descriptor comes from the Wine server, which
  // opened the file, through a socket) is known by its annotation, from
  // its first call on: the events file, the folder, or the file that its
  // name in the folder names now (the model's names follow every rename).
  Handle* handle(const Call& c) {
    if (c.args.empty() || !c.args[0].has_number) return nullptr;
    const std::pair<int, int> key{c.pid, static_cast<int>(c.args[0].number)};
    auto it = fds_.find(key);
    if (it != fds_.end()) return &it->second;
    if (!c.args[0].has_path) return nullptr;
    const Bytes& shown = c.args[0].path;
    Handle h;
    if (shown == o_.events) {
      h.events = true;
    } else if (shown == o_.folder) {
      h.folder = true;
    } else {
      auto named = current_.find(name_in_folder(shown));
      if (named == current_.end()) return nullptr;  // not in the folder, or removed
      h.inode = named->second;
    }
    return &(fds_[key] = h);
  }

  // Whether a call that the trace ends inside (strace is detached once the
  // host has exited, whatever the Wine server is doing then) leaves the
  // folder as the replay has it: one that names no descriptor or path of
  // the folder nor the events file, or a close, read or seek, which change
  // nothing on disk. Any other is a call whose effect the trace cannot say.
  bool idle_at_end(const std::string& half) const {
    int pid = 0;
    const size_t i = after_pid(half, &pid);
    const size_t open = half.find('(', i);
    if (i == 0 || open == std::string::npos) return false;
    const std::string name = half.substr(i, open - i);
    if (name == "close" || name == "read" || name == "pread64" || name == "lseek" ||
        name == "_llseek") {
      return true;
    }
    const std::vector<Arg> args = split_args(half.substr(open + 1));
    for (size_t k = 0; k < args.size(); ++k) {
      const Arg& a = args[k];
      if (a.has_path &&
          (a.path == o_.folder || a.path == o_.events || !name_in_folder(a.path).empty())) {
        return false;
      }
      if (!a.is_string || a.text.empty()) continue;
      const bool relative = a.text[0] != '/' && k > 0 && args[k - 1].has_path;
      const std::string path = relative ? args[k - 1].path + "/" + a.text : a.text;
      if (path == o_.folder || path == o_.events || !name_in_folder(path).empty()) return false;
    }
    return true;
  }

  void add(Op op) {
    if (op.kind == Op::kWrite || op.kind == Op::kCut) {
      Bytes& cur = inodes_[op.inode].current;
      if (op.kind == Op::kWrite) {
        apply_data(op, &cur, op.offset, op.offset + op.data.size());
      } else {
        apply_data(op, &cur, 0, 0);
      }
    } else {
      apply_names(op, &current_);
    }
    pending_.push_back(std::move(op));
  }

  void step(const Call& c) {
    const std::string& n = c.name;
    if (n == "openat" || n == "open" || n == "creat") {
      if (c.result < 0) return;
      fds_.erase({c.pid, static_cast<int>(c.result)});
      const std::string path = n == "openat" ? path_arg(c, 0, 1) : path_arg(c, 99, 0);
      const std::string shown = c.result_path;
      const std::string flags = n == "creat" ? "O_CREAT|O_TRUNC"
                                             : (c.args.size() > (n == "openat" ? 2u : 1u)
                                                    ? c.args[n == "openat" ? 2 : 1].raw
                                                    : "");
      if (shown == o_.events) {
        Handle h;
        h.events = true;
        fds_[{c.pid, static_cast<int>(c.result)}] = h;
        return;
      }
      if (shown == o_.folder) {
        Handle h;
        h.folder = true;
        fds_[{c.pid, static_cast<int>(c.result)}] = h;
        return;
      }
      std::string name = name_in_folder(shown);
      if (name.empty()) name = name_in_folder(path);
      if (name.empty()) return;
      ++calls_;
      Handle h;
      auto it = current_.find(name);
      if (it == current_.end()) {
        if (flags.find("O_CREAT") == std::string::npos) {
          die("line " + std::to_string(c.line) + ": " + name + " opened but not known");
        }
        h.inode = new_inode();
        Op op = make_op(Op::kBind);
        op.inode = h.inode;
        op.name = name;
        op.line = c.line;
        add(op);
      } else {
        h.inode = it->second;
        if (flags.find("O_TRUNC") != std::string::npos) {
          Op op = make_op(Op::kCut);
          op.inode = h.inode;
          op.offset = 0;
          op.line = c.line;
          add(op);
        }
      }
      fds_[{c.pid, static_cast<int>(c.result)}] = h;
      return;
    }
    if (n == "close") {
      if (!c.args.empty()) fds_.erase({c.pid, static_cast<int>(c.args[0].number)});
      return;
    }
    if (n == "write" || n == "pwrite64") {
      Handle* h = handle(c);
      if (h == nullptr || c.result < 0) return;
      if (c.args.size() < 2 || c.args[1].truncated) {
        die("line " + std::to_string(c.line) + ": a write's data was cut short (strace -s)");
      }
      const Bytes data = c.args[1].text.substr(0, static_cast<size_t>(c.result));
      if (h->events) {
        event(data, c.line);
        return;
      }
      if (h->folder || h->inode < 0) return;
      ++calls_;
      Op op = make_op(Op::kWrite);
      op.inode = h->inode;
      op.offset = n == "pwrite64" ? static_cast<uint64_t>(c.args[3].number) : h->offset;
      op.data = data;
      op.line = c.line;
      if (n == "write") h->offset += data.size();
      add(op);
      return;
    }
    if (n == "writev" || n == "pwritev" || n == "pwritev2") {
      Handle* h = handle(c);
      if (h != nullptr && h->inode >= 0 && c.result > 0) {
        die("line " + std::to_string(c.line) + ": " + n + " is not modelled");
      }
      return;
    }
    if (n == "read") {
      Handle* h = handle(c);
      if (h != nullptr && c.result > 0) h->offset += static_cast<uint64_t>(c.result);
      return;
    }
    if (n == "lseek") {
      Handle* h = handle(c);
      if (h != nullptr && c.result >= 0) h->offset = static_cast<uint64_t>(c.result);
      return;
    }
    // A 32-bit process's seek (Wine's): _llseek(fd, high, [where], whence),
    // the position it reached between the brackets.
    if (n == "_llseek") {
      Handle* h = handle(c);
      if (h != nullptr && c.result == 0 && c.args.size() >= 3 && c.args[2].raw.size() > 2 &&
          c.args[2].raw[0] == '[') {
        h->offset = std::strtoull(c.args[2].raw.c_str() + 1, nullptr, 10);
      }
      return;
    }
    if (n == "ftruncate" || n == "ftruncate64") {
      Handle* h = handle(c);
      if (h == nullptr || h->inode < 0 || c.result != 0) return;
      ++calls_;
      Op op = make_op(Op::kCut);
      op.inode = h->inode;
      op.offset = static_cast<uint64_t>(c.args[1].number);
      op.line = c.line;
      add(op);
      return;
    }
    if (n == "fsync" || n == "fdatasync") {
      Handle* h = handle(c);
      if (h == nullptr || c.result != 0 || h->events) return;
      ++calls_;
      check_here(c.line, n + " at line " + std::to_string(c.line));
      ++commits_;
      commit(h->folder, h->inode);
      return;
    }
    if (n == "rename" || n == "renameat" || n == "renameat2") {
      if (c.result != 0) return;
      const std::string from = n == "rename" ? path_arg(c, 99, 0) : path_arg(c, 0, 1);
      const std::string to = n == "rename" ? path_arg(c, 99, 1) : path_arg(c, 2, 3);
      const std::string a = name_in_folder(from);
      const std::string b = name_in_folder(to);
      if (a.empty() && b.empty()) return;
      if (a.empty() || b.empty())
        die("line " + std::to_string(c.line) + ": a rename across folders");
      ++calls_;
      auto it = current_.find(a);
      if (it == current_.end())
        die("line " + std::to_string(c.line) + ": rename of an unknown " + a);
      Op op = make_op(Op::kRename);
      op.inode = it->second;
      op.name = b;
      op.from = a;
      op.line = c.line;
      add(op);
      return;
    }
    if (n == "unlink" || n == "unlinkat") {
      if (c.result != 0) return;
      const std::string a = name_in_folder(n == "unlink" ? path_arg(c, 99, 0) : path_arg(c, 0, 1));
      if (a.empty()) return;
      ++calls_;
      auto it = current_.find(a);
      if (it == current_.end()) return;
      Op op = make_op(Op::kUnbind);
      op.inode = it->second;
      op.name = a;
      op.line = c.line;
      add(op);
      return;
    }
    if (n == "link" || n == "linkat") {
      if (c.result != 0) return;
      const std::string a = name_in_folder(n == "link" ? path_arg(c, 99, 0) : path_arg(c, 0, 1));
      const std::string b = name_in_folder(n == "link" ? path_arg(c, 99, 1) : path_arg(c, 2, 3));
      if (b.empty()) return;
      ++calls_;
      auto it = current_.find(a);
      if (a.empty() || it == current_.end())
        die("line " + std::to_string(c.line) + ": link of an unknown file");
      Op op = make_op(Op::kBind);
      op.inode = it->second;
      op.name = b;
      op.line = c.line;
      add(op);
      return;
    }
  }

  void commit(bool folder, int inode) {
    std::vector<Op> rest;
    for (Op& op : pending_) {
      const bool names = op.kind == Op::kBind || op.kind == Op::kUnbind || op.kind == Op::kRename;
      if (folder && names) {
        apply_names(op, &durable_);
      } else if (!folder && !names && op.inode == inode) {
        // The data is durable: the inode's current content.
      } else {
        rest.push_back(std::move(op));
      }
    }
    if (!folder) inodes_[inode].durable = inodes_[inode].current;
    pending_ = std::move(rest);
  }

  void event(const Bytes& data, size_t line) {
    any_event_ = true;
    events_ += data;
    size_t nl;
    while ((nl = events_.find('\n')) != std::string::npos) {
      const std::string e = events_.substr(0, nl);
      events_.erase(0, nl + 1);
      std::istringstream s(e);
      std::string kind;
      s >> kind;
      if (kind == "begin") {
        Flush f;
        s >> f.number >> f.print;
        flushes_.push_back(f);
      } else if (kind == "end") {
        unsigned number = 0;
        int result = 0;
        s >> number >> result;
        for (Flush& f : flushes_) {
          if (f.number == number) {
            f.ended = true;
            f.result = result;
          }
        }
      } else if (kind == "init") {
        // The host's own init: the live library must load an allowed tree.
        Loaded l;
        s >> l.result >> l.print;
        if (!allowed(l)) {
          std::printf("FAILED: the host's init at line %zu gave %d, tree %s; allowed: %s\n", line,
                      l.result, l.print.c_str(), allowed_text().c_str());
          ++failures_;
        }
      }
    }
  }

  // The trees that a load may give now.
  std::set<std::string> allowed_prints(bool* before_allowed) const {
    size_t last_ok = flushes_.size();
    for (size_t i = 0; i < flushes_.size(); ++i) {
      if (flushes_[i].ended && flushes_[i].result == 0) last_ok = i;
    }
    std::set<std::string> out;
    *before_allowed = last_ok == flushes_.size();
    for (size_t i = *before_allowed ? 0 : last_ok; i < flushes_.size(); ++i) {
      out.insert(flushes_[i].print);
    }
    if (*before_allowed) out.insert(before_.print);
    return out;
  }

  bool allowed(const Loaded& l) const {
    bool before_allowed = false;
    const std::set<std::string> prints = allowed_prints(&before_allowed);
    // No history, as before the host ran: a default tree, with uids of
    // its own in every session.
    if (l.result == -4 && before_.result == -4) return before_allowed;
    if (prints.count(l.print) == 0) return false;
    if (l.result == 0) return true;
    return before_allowed && l.result == before_.result && l.print == before_.print;
  }

  std::string allowed_text() const {
    bool before_allowed = false;
    std::string s;
    for (const std::string& p : allowed_prints(&before_allowed)) s += p + " ";
    if (before_allowed)
      s += "(the tree of before: " + before_.print + ", init " + std::to_string(before_.result) +
           ")";
    return s;
  }

  std::string flush_summary() const {
    std::string s;
    for (const Flush& f : flushes_) {
      if (!s.empty()) s += ", ";
      s += f.ended ? std::to_string(f.result) : "unended";
    }
    return s;
  }

  // The content of `name` in a namespace, with the chosen pending data
  // operations applied to its inode. False when the name names nothing.
  bool content_of(const Names& names, const std::string& name, Bytes* out,
                  const std::vector<std::pair<const Op*, Piece>>& chosen) const {
    auto it = names.find(name);
    if (it == names.end()) return false;
    *out = inodes_[it->second].durable;
    for (const auto& [op, piece] : chosen) {
      if (op->inode != it->second) continue;
      if (op->kind == Op::kWrite) {
        apply_data(*op, out, piece.from, piece.to);
      } else if (op->kind == Op::kCut) {
        apply_data(*op, out, 0, 0);
      }
    }
    return true;
  }

  Loaded load_state(bool has_m, const Bytes& m, bool has_c, const Bytes& c) {
    uint64_t key = hash_bytes(has_m ? 1 : 2, m.data(), m.size());
    key = hash_bytes(key ^ (has_c ? 0x51 : 0x52), c.data(), c.size());
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    // Each file is written only when it differs from what the scratch
    // folder holds.
    const std::string mp = o_.scratch + "/" + main_;
    const std::string cp = o_.scratch + "/" + copy_;
    const uint64_t mk = has_m ? hash_bytes(1, m.data(), m.size()) : 0;
    const uint64_t ck = has_c ? hash_bytes(1, c.data(), c.size()) : 0;
    if (mk != scratch_main_) {
      ::unlink(mp.c_str());
      if (has_m) write_file(mp, m);
      scratch_main_ = mk;
    }
    if (ck != scratch_copy_) {
      ::unlink(cp.c_str());
      if (has_c) write_file(cp, c);
      scratch_copy_ = ck;
    }
    Loaded l = loader_.load(mp);
    cache_[key] = l;
    return l;
  }

  // What an inode is called: its names now, else those it had at first.
  std::string called(int inode) const {
    std::string s;
    for (const Names* names : {&current_, &durable_}) {
      for (const auto& [name, i] : *names) {
        if (i == inode && s.find(name) == std::string::npos) s += (s.empty() ? "" : "/") + name;
      }
    }
    return s.empty() ? "inode " + std::to_string(inode) : s;
  }

  std::string describe(const std::vector<const Op*>& ops, const std::vector<size_t>& way,
                       const std::vector<std::vector<Piece>>& ways) const {
    std::string s;
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = *ops[i];
      const Piece& p = ways[i][way[i]];
      s += "    line " + std::to_string(op.line) + ": ";
      switch (op.kind) {
        case Op::kWrite:
          s += "write of " + std::to_string(op.data.size()) + " bytes at " +
               std::to_string(op.offset) + " to " + called(op.inode);
          break;
        case Op::kCut:
          s += "cut of " + called(op.inode) + " to " + std::to_string(op.offset);
          break;
        case Op::kBind: s += "name " + op.name + " for inode " + std::to_string(op.inode); break;
        case Op::kUnbind: s += "unlink of " + op.name; break;
        case Op::kRename: s += "rename of " + op.from + " to " + op.name; break;
      }
      if (way[i] == 0) {
        s += ": lost\n";
      } else if (op.kind != Op::kWrite ||
                 (p.from == op.offset && p.to == op.offset + op.data.size())) {
        s += ": on disk\n";
      } else {
        s += ": torn, bytes " + std::to_string(p.from) + " to " + std::to_string(p.to) +
             " on disk\n";
      }
    }
    return s;
  }

  // Loads every state the pending operations can leave (or a sample) and
  // checks each against what the events allow here.
  void check_here(size_t line, const std::string& where) {
    ++stretches_;
    // The operations that can change what the main file and the copy hold.
    std::set<int> reach;
    for (const Names* names : {&durable_, &current_}) {
      for (const std::string& n : {main_, copy_}) {
        auto it = names->find(n);
        if (it != names->end()) reach.insert(it->second);
      }
    }
    for (const Op& op : pending_) {
      if ((op.kind == Op::kBind || op.kind == Op::kRename) &&
          (op.name == main_ || op.name == copy_)) {
        reach.insert(op.inode);
      }
    }
    std::vector<const Op*> ops;
    std::vector<std::vector<Piece>> ways;
    double total = 1;
    for (const Op& op : pending_) {
      const bool names = op.kind == Op::kBind || op.kind == Op::kUnbind || op.kind == Op::kRename;
      const bool matters =
          names ? (op.name == main_ || op.name == copy_ || op.from == main_ || op.from == copy_)
                : reach.count(op.inode) > 0;
      if (!matters) continue;
      ops.push_back(&op);
      ways.push_back(ways_of(op));
      total *= static_cast<double>(ways.back().size());
    }
    std::vector<std::vector<size_t>> choices;
    const size_t n = ops.size();
    if (total <= static_cast<double>(o_.exhaustive)) {
      std::vector<size_t> way(n, 0);
      for (;;) {
        choices.push_back(way);
        size_t i = 0;
        while (i < n && ++way[i] == ways[i].size()) way[i++] = 0;
        if (i == n) break;
      }
    } else {
      ++sampled_;
      for (size_t k = 0; k <= n; ++k) {  // every prefix, as a kill leaves it
        std::vector<size_t> way(n, 0);
        for (size_t i = 0; i < k; ++i) way[i] = 1;
        choices.push_back(way);
      }
      for (uint64_t s = 0; s < o_.samples; ++s) {
        std::vector<size_t> way(n, 0);
        for (size_t i = 0; i < n; ++i) way[i] = rng_() % ways[i].size();
        choices.push_back(way);
      }
    }
    for (const std::vector<size_t>& way : choices) {
      ++states_;
      Names names = durable_;
      std::vector<std::pair<const Op*, Piece>> chosen;
      for (size_t i = 0; i < n; ++i) {
        if (way[i] == 0) continue;
        const Op& op = *ops[i];
        if (op.kind == Op::kWrite || op.kind == Op::kCut) {
          chosen.push_back({&op, ways[i][way[i]]});
        } else {
          apply_names(op, &names);
        }
      }
      Bytes m, c;
      const bool has_m = content_of(names, main_, &m, chosen);
      const bool has_c = content_of(names, copy_, &c, chosen);
      uint64_t key = hash_bytes(has_m ? 1 : 2, m.data(), m.size());
      key = hash_bytes(key ^ (has_c ? 0x51 : 0x52), c.data(), c.size());
      seen_.insert(key);
      const Loaded l = load_state(has_m, m, has_c, c);
      if (allowed(l)) continue;
      ++failures_;
      std::printf("FAILED at %s (trace line %zu): init gives %d, tree %s (%s)\n", where.c_str(),
                  line, l.result, l.print.c_str(), l.counts.c_str());
      std::printf("  allowed: %s\n  flushes so far: %s\n  the pending operations:\n%s",
                  allowed_text().c_str(), flush_summary().c_str(),
                  describe(ops, way, ways).c_str());
      std::printf("  the main file: %s, the copy: %s\n",
                  has_m ? (std::to_string(m.size()) + " bytes").c_str() : "none",
                  has_c ? (std::to_string(c.size()) + " bytes").c_str() : "none");
      if (!o_.keep.empty()) {
        ::mkdir(o_.keep.c_str(), 0777);
        if (has_m) write_file(o_.keep + "/" + main_, m);
        if (has_c) write_file(o_.keep + "/" + copy_, c);
        std::printf("  its files are in %s\n", o_.keep.c_str());
      }
      return;
    }
  }

  Options o_;
  Loader loader_;
  std::mt19937_64 rng_;
  std::string main_, copy_;
  std::vector<Inode> inodes_;
  Names durable_, current_;
  std::vector<Op> pending_;
  std::map<std::pair<int, int>, Handle> fds_;
  std::vector<Flush> flushes_;
  std::string events_;
  Loaded before_;
  std::unordered_map<uint64_t, Loaded> cache_;
  mutable std::map<std::string, std::string> resolved_;  // a folder: its path without links
  std::set<uint64_t> seen_;
  uint64_t scratch_main_ = 0, scratch_copy_ = 0;  // what the scratch folder holds (0: none)
  bool any_event_ = false;
  size_t calls_ = 0, commits_ = 0, stretches_ = 0, states_ = 0, sampled_ = 0, failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--trace")
      o.trace = v;
    else if (k == "--folder")
      o.folder = v;
    else if (k == "--name")
      o.name = v;
    else if (k == "--events")
      o.events = v;
    else if (k == "--initial")
      o.initial = v;
    else if (k == "--loader")
      o.loader = v;
    else if (k == "--scratch")
      o.scratch = v;
    else if (k == "--keep")
      o.keep = v;
    else if (k == "--exhaustive")
      o.exhaustive = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--samples")
      o.samples = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--seed")
      o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else
      die("unknown option " + k);
  }
  if (o.trace.empty() || o.folder.empty() || o.name.empty() || o.events.empty() ||
      o.initial.empty() || o.loader.empty() || o.scratch.empty()) {
    die("usage: th_crashcheck --trace T --folder F --name H --events E --initial I --loader L "
        "--scratch S [--keep K] [--exhaustive N] [--samples N] [--seed N]");
  }
  // The annotations of descriptors give paths without links.
  for (std::string* path : {&o.folder, &o.events}) {
    char* real = ::realpath(path->c_str(), nullptr);
    if (real == nullptr) die("cannot find " + *path);
    *path = real;
    std::free(real);
  }
  Checker checker(std::move(o));
  return checker.run();
}
