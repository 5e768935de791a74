// 32-bit words in little-endian byte order, as records and history files
// keep them. Both targets are little-endian, so a word is copied as it
// stands; a build for a big-endian host stops here.
#ifndef TASKHISTORY_PLATFORM_BYTE_ORDER_H
#define TASKHISTORY_PLATFORM_BYTE_ORDER_H

#include <cstdint>
#include <cstring>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "words are copied as they stand: a little-endian host is required"
#endif

namespace th {

// The word at p (any alignment).
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes v at p (any alignment).
inline void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace th

#endif  // TASKHISTORY_PLATFORM_BYTE_ORDER_H
