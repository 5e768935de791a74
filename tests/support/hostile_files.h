// Generators of history files built to hit a loader's slow or lossy paths,
// for the tests, the fuzz seeds and the load benchmark. Every block has a
// 1-byte record and the check value is correct, so each file loads.
//
//   kPlain         the root, then items below it, all ids unique: the
//                  shape the others are measured against
//   kRepeatedId    the root (id 1), a second block that repeats id 1, then
//                  items below the root and as many orphans (parent ids
//                  that name no node), in turns
//   kCollidingIds  the root, then items below it whose unique ids all fall
//                  in one place of the hash (id * 0x9E3779B1) >> k
//   kDeepChain     every block a category below the one before
//   kFlippedKind   kPlain with the root's kind digit flipped to item: every
//                  other block goes below an item, where no save writes it
#ifndef TASKHISTORY_TESTS_SUPPORT_HOSTILE_FILES_H
#define TASKHISTORY_TESTS_SUPPORT_HOSTILE_FILES_H

#include <cstdint>

#include "history_bytes.h"

namespace th_test {

enum class Hostile { kPlain, kRepeatedId, kCollidingIds, kDeepChain, kFlippedKind };

inline const char* hostile_name(Hostile h) {
  switch (h) {
    case Hostile::kPlain: return "plain";
    case Hostile::kRepeatedId: return "repeated id";
    case Hostile::kCollidingIds: return "colliding ids";
    case Hostile::kDeepChain: return "deep chain";
    case Hostile::kFlippedKind: return "flipped kind digit";
  }
  return "?";
}

// Calls emit(parent, id, kind, record) for each of the file's `blocks`
// blocks, in file order.
template <typename Emit>
void hostile_blocks(Hostile h, uint32_t blocks, Emit&& emit) {
  // 0x9E3779B1 * kInverse == 1 (mod 2^32): the ids i * kInverse hash to i.
  constexpr uint32_t kInverse = 0x0e8b2f51u;
  const Bytes rec = {0x5A};
  const int32_t root_kind = h == Hostile::kFlippedKind ? 1 : 0;
  const uint32_t root_id = h == Hostile::kCollidingIds ? kInverse : 1u;
  if (blocks > 0) emit(1u, root_id, root_kind, rec);
  for (uint32_t i = 1; i < blocks; ++i) {
    switch (h) {
      case Hostile::kPlain:
      case Hostile::kFlippedKind: emit(1u, i + 1, 1, rec); break;
      case Hostile::kRepeatedId:
        if (i == 1) {
          emit(1u, 1u, 0, rec);
        } else if (i % 2 == 0) {
          emit(1u, i + 1, 1, rec);
        } else {
          emit(0x40000000u + i, i + 1, 1, rec);  // names no node
        }
        break;
      case Hostile::kCollidingIds: emit(root_id, (i + 1) * kInverse, 1, rec); break;
      case Hostile::kDeepChain: emit(i, i + 1, 0, rec); break;
    }
  }
}

// The blocks a file of about `bytes` bytes holds (1-byte records).
inline uint32_t blocks_for_size(uint64_t bytes) {
  const uint64_t per_block = th::kNodeLineSize + 1;
  return bytes <= th::kHeaderBlockSize
             ? 0
             : static_cast<uint32_t>((bytes - th::kHeaderBlockSize) / per_block);
}

inline Bytes hostile_file(Hostile h, uint32_t blocks) {
  HistoryBytes b;
  hostile_blocks(h, blocks, [&](uint32_t parent, uint32_t id, int32_t kind, const Bytes& r) {
    b.block(parent, id, kind, r);
  });
  return b.build();
}

}  // namespace th_test

#endif  // TASKHISTORY_TESTS_SUPPORT_HOSTILE_FILES_H
