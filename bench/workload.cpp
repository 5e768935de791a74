// The benchmark workload: realistic item records, the default tree filled
// through the exports, and the saved histories.
#include "workload.h"

#include <sys/stat.h>
#if defined(_WIN32)
#include <direct.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

namespace bench {
namespace {

// The draws below repeat the table sizes as plain numbers (8 hosts, 8 extensions, 6 folders), so a
// changed table needs its modulus changed too.
constexpr const char* kHosts[] = {
    "download.example.com",     "cdn.files-mirror.net",      "dl.softwarehub.org",
    "media.example-video.cn",   "mirror.kernel-archive.edu", "static.gamestore.io",
    "music.streaming-site.com", "www.example.org",
};
constexpr const char* kExtensions[] = {".exe", ".zip", ".mp3", ".mkv",
                                       ".iso", ".rar", ".pdf", ".apk"};
constexpr const char* kFolders[] = {
    "C:\\QBDownload\\",        "C:\\QBDownload\\Software\\", "C:\\QBDownload\\Game\\",
    "C:\\QBDownload\\Music\\", "C:\\QBDownload\\Movie\\",    "D:\\Downloads\\Archive\\",
};
// 36 characters. sizeof also counts the closing NUL, which pad_to takes off again.
constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// Appends random letters and digits until `s` is `len` bytes long.
void pad_to(std::string* s, size_t len, std::mt19937* rng) {
  while (s->size() < len) s->push_back(kAlnum[(*rng)() % (sizeof kAlnum - 1)]);
}

// Cuts the text at cap and writes no terminator; the length alone marks the end. Bytes past it
// keep what they held, which is zero after make_item's memset.
void set_field(uint32_t* len, uint8_t* field, size_t cap, const std::string& s) {
  const size_t n = std::min(s.size(), cap);
  *len = static_cast<uint32_t>(n);
  std::memcpy(field, s.data(), n);
}

// Both ends are included: for 8 and 56 the remainder by 49 is 0 to 48, giving 8 to 56. hi must not
// be below lo.
size_t between(std::mt19937* rng, size_t lo, size_t hi) { return lo + (*rng)() % (hi - lo + 1); }

// A file name of 12 to 60 bytes ending in a common extension.
std::string file_name(std::mt19937* rng) {
  // Extensions are 4 bytes long, so 8 to 56 random bytes before them give the 12 to 60.
  std::string ext = kExtensions[(*rng)() % 8];
  std::string name;
  pad_to(&name, between(rng, 8, 56), rng);
  return name + ext;
}

// A URL of 60 to 200 bytes that ends in the file name.
std::string url(std::mt19937* rng, const std::string& name) {
  std::string u = std::string("https://") + kHosts[(*rng)() % 8] + "/";
  const size_t len = between(rng, 60, 200);
  // What is left for the random path once the prefix, a slash and the name are counted. With a
  // 24-byte prefix, a 20-byte name and len 100 it is 55, and 24 + 55 + 1 + 20 is 100 again. If the
  // parts do not fit, room is 0 and the resize below cuts the end of the name.
  const size_t room = len > u.size() + name.size() + 1 ? len - u.size() - name.size() - 1 : 0;
  pad_to(&u, u.size() + room, rng);
  u += "/" + name;
  if (u.size() > len) u.resize(len);
  pad_to(&u, len, rng);
  return u;
}

void fill_words(uint32_t* words, size_t n, std::mt19937* rng) {
  // About one word in four is zero. A zero takes one draw and another word two, so the values
  // decide how far the generator moves on.
  for (size_t i = 0; i < n; ++i) words[i] = (*rng)() % 4 == 0 ? 0 : (*rng)();
}

std::string random_text(std::mt19937* rng, size_t lo, size_t hi) {
  std::string s;
  pad_to(&s, between(rng, lo, hi), rng);
  return s;
}

}  // namespace

void make_item(uint32_t i, ItemInfo* out) {
  std::memset(out, 0, sizeof *out);
  // The product wraps at 32 bits, and since the multiplier is odd, different i give different
  // seeds. Each item has a generator of its own, so it can be made again by number without making
  // those before it. All fields draw from it in turn: an added, removed or moved draw changes the
  // fields after it.
  std::mt19937 rng(0x5eed0000u ^ (i * 2654435761u));
  const std::string name = file_name(&rng);
  set_field(&out->text1_len, out->text1, TH_TEXT_CAP, url(&rng, name));
  set_field(&out->text2_len, out->text2, TH_TEXT_CAP, name);
  set_field(&out->text3_len, out->text3, TH_TEXT3_CAP,
            kFolders[rng() % 6] + random_text(&rng, 0, 30));
  fill_words(out->block1, 7, &rng);
  set_field(&out->code1_len, out->code1, TH_CODE_CAP, random_text(&rng, 4, 12));
  const std::string referrer =
      rng() % 3 == 0 ? std::string() : "https://www.example.org/" + random_text(&rng, 10, 80);
  set_field(&out->text4_len, out->text4, TH_TEXT_CAP, referrer);
  set_field(&out->text5_len, out->text5, TH_SHORT_CAP, random_text(&rng, 4, 16));
  set_field(&out->text6_len, out->text6, TH_SHORT_CAP, random_text(&rng, 0, 12));
  fill_words(out->block2, 15, &rng);
  set_field(&out->text8_len, out->text8, TH_SHORT_CAP, random_text(&rng, 0, 8));
  out->value1 = rng();
  set_field(&out->code2_len, out->code2, TH_CODE_CAP, random_text(&rng, 2, 6));
  out->value2 = rng() % 100;
  out->value3 = 0xFFFFFFFFu;
}

const std::string& data_dir() {
  // Runs once, at the first call, so later changes of the variable have no effect. The result of
  // mkdir is not looked at, since the folder may be there already.
  static const std::string dir = [] {
    const char* env = std::getenv("TH_BENCH_DIR");
    std::string d = env != nullptr && *env != '\0' ? env : "bench-data";
#if defined(_WIN32)
    ::_mkdir(d.c_str());
#else
    ::mkdir(d.c_str(), 0755);
#endif
    return d;
  }();
  return dir;
}

std::string data_path(const std::string& name) { return data_dir() + "/" + name; }

void remove_file(const std::string& path) { std::remove(path.c_str()); }

// abort runs no destructors, so open stores and files are left as they are.
void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark workload: %s\n", what.c_str());
  std::abort();
}

void start_default(const std::string& path) {
  remove_file(path);
  remove_file(path + ".bak");
  uninit();
  // The length passed counts the closing NUL. Here -4 is the expected answer, for a path without a
  // file; even 0, which load_history wants, is a failure.
  if (init(path.c_str(), static_cast<uint32_t>(path.size() + 1)) != -4) {
    fail("init on a missing file did not build the default tree");
  }
}

namespace {

// The categories below the root in pre-order, each with its item count,
// found through the exports alone.
std::vector<ItemCount> walk_categories() {
  std::vector<ItemCount> out;
  const NodeId root = static_cast<NodeId>(get_root_info(nullptr));
  // The root's count of 0 is a placeholder, as the root is left out of the result.
  std::vector<ItemCount> stack{{root, 0}};
  std::unique_ptr<CategoryInfo> info(new CategoryInfo);
  while (!stack.empty()) {
    const ItemCount c = stack.back();
    stack.pop_back();
    if (c.category != root) out.push_back(c);
    std::vector<ItemCount> subs;
    // With a record, the call fills it and gives 0; a cleared id tells
    // that there was no such child.
    for (uint32_t i = 0;; ++i) {
      // Cleared on each round, or the id of the child before would look like another child and the
      // loop would not end.
      info->id = 0;
      const NodeId s = get_category_info(c.category, i, info.get());
      NodeId id = info->id;
      if (s != 0) id = s;  // a child without a record yet
      if (id == 0) break;
      // A child without a record counts as holding 0 items, but it is still searched for
      // categories of its own.
      subs.push_back({id, s != 0 ? 0 : info->item_count});
    }
    // Pushed in reverse, so that the first child is popped next, which makes the order pre-order.
    stack.insert(stack.end(), subs.rbegin(), subs.rend());
  }
  return out;
}

}  // namespace

std::vector<NodeId> categories() {
  std::vector<NodeId> out;
  for (const ItemCount& c : walk_categories()) out.push_back(c.category);
  return out;
}

std::vector<NodeId> add_items(const std::vector<NodeId>& cats, uint32_t n) {
  // Shares of the items per category, in the order of `cats` (for the
  // default tree: downloading, download, its four, recycle).
  static constexpr uint32_t kWeights[] = {5, 10, 25, 15, 20, 15, 10};
  // Each category's index stands in the wheel as often as its weight, so an even draw from the
  // wheel is a weighted one. The seven weights add up to 100: the first category gets about 5
  // items in 100, the third about 25. Past seven categories the weights repeat. An empty cats
  // would leave nothing to draw from.
  std::vector<uint32_t> wheel;
  for (size_t c = 0; c < cats.size(); ++c) {
    for (uint32_t k = 0; k < kWeights[c % 7]; ++k) wheel.push_back(static_cast<uint32_t>(c));
  }
  std::vector<NodeId> ids;
  ids.reserve(n);
  std::unique_ptr<ItemInfo> item(new ItemInfo);
  std::mt19937 rng(7);
  for (uint32_t i = 0; i < n; ++i) {
    make_item(i, item.get());
    if (add_item_to_category(cats[wheel[rng() % wheel.size()]], item.get()) != 0) {
      fail("add_item_to_category failed");
    }
    // The add call has put the new id into the record.
    ids.push_back(item->id);
  }
  return ids;
}

const std::string& saved_history(uint32_t n) {
  static std::map<uint32_t, std::string> saved;
  auto it = saved.find(n);
  // A repeated n returns here without touching the store, which may hold another tree by then;
  // load_history is the way to get the tree itself. The reference stays good, because a map does
  // not move its entries when it grows.
  if (it != saved.end()) return it->second;
  const std::string path = data_path("history-" + std::to_string(n) + ".dat");
  start_default(path);
  add_items(categories(), n);
  if (flush_to_disk() != 0) fail("flush_to_disk failed writing " + path);
  return saved[n] = path;
}

void load_history(uint32_t n) {
  const std::string& path = saved_history(n);
  uninit();
  if (init(path.c_str(), static_cast<uint32_t>(path.size() + 1)) != 0) {
    fail("init did not load " + path);
  }
}

const std::string& start_live_session(uint32_t n) {
  static std::map<uint32_t, std::string> paths;
  std::string& path = paths[n];
  path = data_path("live-" + std::to_string(n) + ".dat");
  start_default(path);
  const std::vector<NodeId> cats = categories();
  static constexpr uint32_t kWeights[] = {5, 10, 25, 15, 20, 15, 10};
  std::vector<uint32_t> wheel;
  for (size_t c = 0; c < cats.size(); ++c) {
    for (uint32_t k = 0; k < kWeights[c % 7]; ++k) wheel.push_back(static_cast<uint32_t>(c));
  }
  struct Live {
    NodeId id;
    uint32_t number;  // make_item's
    uint8_t uid[TH_UID_CAP];
  };
  std::vector<Live> live;
  live.reserve(n);
  std::unique_ptr<ItemInfo> item(new ItemInfo);
  std::mt19937 rng(11);
  // Each add is followed by two progress updates of items added before
  // (the same size: a counter moves); every tenth add, one item is deleted.
  for (uint32_t number = 0; live.size() < n; ++number) {
    make_item(number, item.get());
    if (add_item_to_category(cats[wheel[rng() % wheel.size()]], item.get()) != 0) {
      fail("add_item_to_category failed");
    }
    // Id and uid are taken from the record after the add. Together with the number they are enough
    // to rebuild the whole item later, so no full records are kept.
    Live added{item->id, number, {}};
    std::memcpy(added.uid, item->uid, TH_UID_CAP);
    live.push_back(added);
    for (int u = 0; u < 2; ++u) {
      const Live& l = live[rng() % live.size()];
      // Builds the item afresh from its number, then puts back the id and uid that make_item
      // cleared. Only value2 differs from what was added.
      make_item(l.number, item.get());
      item->id = l.id;
      item->uid_len = TH_UID_CAP;
      std::memcpy(item->uid, l.uid, TH_UID_CAP);
      item->value2 = rng() % 100;
      if (update_item_info(item.get()) != 0) fail("update_item_info failed");
    }
    // Ten adds leave nine items, so more than n numbers are used. For n = 10, the adds 0 to 9 and
    // one delete leave 9 items, and number 10 brings the tenth.
    if (number % 10 == 9) {
      const size_t k = rng() % live.size();
      if (delete_item(live[k].id) != 0) fail("delete_item failed");
      // The last entry fills the gap, so a delete moves nothing else; live is therefore not in the
      // order of the adds.
      live[k] = live.back();
      live.pop_back();
    }
  }
  return path;
}

std::vector<ItemCount> item_counts() { return walk_categories(); }

std::vector<std::pair<NodeId, uint32_t>> spread_items(size_t count) {
  std::vector<std::pair<NodeId, uint32_t>> all;
  for (const ItemCount& c : item_counts()) {
    for (uint32_t k = 0; k < c.items; ++k) all.push_back({c.category, k});
  }
  // Also turns away a count of 0, by which the step below would divide.
  if (count == 0 || all.size() < count) fail("fewer items in the tree than asked for");
  std::vector<std::pair<NodeId, uint32_t>> picked;
  picked.reserve(count);
  // The step is rounded down: 3 of 10 items gives step 3 and picks 0, 3 and 6, so the tail may go
  // unpicked. The pairs hold positions, not ids, and fit only while the lists stay as they are.
  for (size_t i = 0; i < count; ++i) picked.push_back(all[i * (all.size() / count)]);
  return picked;
}

void tick(const std::vector<std::pair<NodeId, uint32_t>>& items) {
  std::unique_ptr<ItemInfo> item(new ItemInfo);
  for (const auto& [category, index] : items) {
    // The whole record is read and written back, so all but the counter keeps its value.
    if (get_item_info(category, index, item.get()) != 0) fail("no item to change");
    item->value2 += 1;
    if (update_item_info(item.get()) != 0) fail("update_item_info failed");
  }
}

void change_shape() {
  // The parentheses zero the record, so only the name needs setting. The add fills in the id that
  // the delete uses, and the delete runs only if the add succeeded.
  std::unique_ptr<CategoryInfo> c(new CategoryInfo());
  c->name_len = 1;
  c->name[0] = 'x';
  if (add_category_to_category(get_root_info(nullptr), c.get()) != 0 ||
      delete_category(c->id) != 0) {
    fail("cannot change the tree's shape");
  }
}

ItemCount busiest_category() {
  ItemCount best{0, 0};
  for (const ItemCount& c : item_counts()) {
    // On a tie the earlier category in pre-order stays.
    if (c.items > best.items) best = c;
  }
  if (best.items == 0) fail("no category holds an item");
  return best;
}

FlushWait flush_watched(Caller caller, NodeId category) {
  return watched(
      caller, category,
      [](void*) {
        if (flush_to_disk() != 0) fail("flush_to_disk failed");
      },
      nullptr);
}

FlushWait watched(Caller caller, NodeId category, void (*work)(void*), void* context) {
  uint32_t items = 0;
  // Counted before the thread starts. The reader takes its index modulo this number, so work must
  // not remove items from the category.
  for (const ItemCount& c : item_counts()) {
    if (c.category == category) items = c.items;
  }
  if (items == 0) fail("the watched category holds no item");
  std::atomic<bool> calling{false}, began{false}, ended{false}, failed{false};
  double longest_ms = 0;
  uint64_t calls = 0;
  std::thread other([&] {
    std::unique_ptr<ItemInfo> item(new ItemInfo);
    if (get_item_info(category, 0, item.get()) != 0) {
      failed = true;
      // Set on failure too, or the starting thread would wait forever. The work then still runs,
      // and the failure is reported after the join.
      calling = true;
      return;
    }
    const auto call = [&](uint32_t k) {
      if (caller == Caller::kWorker) {
        // Flips the lowest bit, so the value goes 42, 43, 42 and each update really changes the
        // record.
        item->value2 ^= 1;  // the same size, another value
        return update_item_info(item.get()) == 0;
      }
      return get_item_info(category, k % items, item.get()) == 0;
    };
    calling = true;  // the first call has returned
    for (uint32_t k = 1; !ended.load(); ++k) {
      const auto t0 = Clock::now();
      const bool ok = call(k);
      const auto t1 = Clock::now();
      if (!ok) {
        failed = true;
        return;
      }
      // Looked at after the call, so a call already under way when the work began counts with its
      // full time. That is the one most likely to have waited.
      if (began.load()) {
        longest_ms = std::max(longest_ms, seconds_between(t0, t1) * 1000.0);
        ++calls;
      }
    }
  });
  while (!calling.load()) std::this_thread::yield();
  began = true;
  const auto t0 = Clock::now();
  work(context);
  const auto t1 = Clock::now();
  ended = true;
  // longest_ms and calls are plain variables written by the other thread; they may be read only
  // after the join.
  other.join();
  if (failed) fail("a call of the other thread failed during the flush");
  return {seconds_between(t0, t1) * 1000.0, longest_ms, calls};
}

// Taken by value, since the sort would reorder the caller's samples. For 4, 1, 3, 2 the result is
// 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::vector<uint32_t> shuffled(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i;
  // The standard leaves the algorithm of std::shuffle open, so the same seed may give another
  // order with another standard library.
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  // An empty file and any failure of stat give 0 as well.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace bench
