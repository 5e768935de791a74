// What a flush of the library's tree writes, for the tests that compare
// the files a flush left with a full save: the bytes of save_history_file
// over the tree as it stands, with the save count the flush gave its files
// (every file of one flush carries the same count; its own tests pin how
// the count goes).
#ifndef TASKHISTORY_TESTS_SUPPORT_SAVED_BYTES_H
#define TASKHISTORY_TESTS_SUPPORT_SAVED_BYTES_H

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "file_bytes.h"
#include "historyfile/format.h"
#include "historyfile/save.h"
#include "test_fs.h"
#include "tree/store.h"

namespace th_test {

// The save count in the header of a file's bytes (0: none, or too short).
inline uint64_t count_in(const Bytes& file) {
  return file.size() < th::kHeaderBlockSize ? 0 : th::save_count_of(file.data());
}

// A full save of the library's tree (taken in a file system of its own),
// as a flush writes it with any save count: a file equals it when its
// bytes are the save's, the header's filler aside, and that filler holds a
// save count. Tests of the count itself pin its value.
struct FlushedSave {
  Bytes bytes;  // the save with no count
  size_t size() const { return bytes.size(); }
  Bytes::const_iterator begin() const { return bytes.begin(); }
  Bytes::const_iterator end() const { return bytes.end(); }
};

inline FlushedSave full_save_of_tree() {
  TestFs other;
  UseFs use(other);
  const bool saved = th::save_history_file(2, 5, "x", *th::the_store());
  return FlushedSave{saved ? other.bytes("x") : Bytes{}};
}

// The bytes with the header's filler cleared.
inline Bytes without_count(Bytes b) {
  if (b.size() >= th::kHeaderBlockSize) {
    std::fill(b.begin() + th::kSaveCountOffset, b.begin() + th::kHeaderBlockSize, uint8_t{0});
  }
  return b;
}

inline bool operator==(const Bytes& file, const FlushedSave& save) {
  return count_in(file) != 0 && without_count(file) == save.bytes;
}
inline bool operator==(const FlushedSave& save, const Bytes& file) { return file == save; }
inline bool operator!=(const Bytes& file, const FlushedSave& save) { return !(file == save); }
inline bool operator==(const FlushedSave& a, const FlushedSave& b) { return a.bytes == b.bytes; }
inline bool operator!=(const FlushedSave& a, const FlushedSave& b) { return a.bytes != b.bytes; }
// What a failing comparison prints: the save's length and header text.
inline void PrintTo(const FlushedSave& save, std::ostream* os) {
  *os << "a flushed save of " << save.bytes.size() << " bytes, header \""
      << std::string(save.bytes.begin(),
                     save.bytes.begin() + std::min<size_t>(save.bytes.size(), 27))
      << "\"";
}

// A full save of the library's tree with `count` as its save count, as a
// flush (of this process or another) gives it.
inline Bytes full_save_with_count(uint64_t count) {
  TestFs other;
  UseFs use(other);
  th::SaveRun run;
  run.count = count;
  const bool saved = th::save_history_file(2, 5, "x", *th::the_store(), &run);
  return saved ? other.bytes("x") : Bytes{};
}

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_SUPPORT_SAVED_BYTES_H
