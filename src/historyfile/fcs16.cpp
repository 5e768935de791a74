// FCS-16 of RFC 1662 (polynomial x^16 + x^12 + x^5 + 1, reflected 0x8408):
// the entry points of check_value.h over the code of fcs16_fast.cpp, the
// FCS after a run of zero bytes, and the test of a stored check value.
#include <cstddef>
#include <cstdint>

#include "historyfile/check_value.h"
#include "historyfile/fcs16_fast.h"

namespace th {

uint16_t fcs16_run(uint16_t fcs, const uint8_t* bytes, size_t len) {
  return fcs16_run_fastest(fcs, bytes, len);
}

uint16_t fcs16_update(uint16_t fcs, const uint8_t* bytes, int32_t len) {
  if (len < 1) return fcs;
  return fcs16_run(fcs, bytes, static_cast<size_t>(len));
}

namespace {

// The running FCS after 2^k zero bytes is a linear map of the FCS before
// them: powers[k][j] is the image of bit j, and low[k][b] (high[k][b])
// the image of the low (high) byte b, so that a map costs two look-ups.
struct ZeroPowers {
  uint16_t powers[64][16];
  uint16_t low[64][256];
  uint16_t high[64][256];
  ZeroPowers() {
    for (int j = 0; j < 16; ++j) {
      const uint8_t zero = 0;
      powers[0][j] = fcs16_run_bytewise(static_cast<uint16_t>(1u << j), &zero, 1);
    }
    for (int k = 1; k < 64; ++k) {
      for (int j = 0; j < 16; ++j) powers[k][j] = apply_bits(powers[k - 1], powers[k - 1][j]);
    }
    for (int k = 0; k < 64; ++k) {
      // Each byte's image is that of the byte without its lowest bit,
      // XOR the image of that bit.
      low[k][0] = high[k][0] = 0;
      for (int b = 1; b < 256; ++b) {
        int bit = 0;
        while (((b >> bit) & 1) == 0) ++bit;
        const int rest = b & (b - 1);
        low[k][b] = static_cast<uint16_t>(low[k][rest] ^ powers[k][bit]);
        high[k][b] = static_cast<uint16_t>(high[k][rest] ^ powers[k][bit + 8]);
      }
    }
  }
  static uint16_t apply_bits(const uint16_t* map, uint16_t v) {
    uint16_t out = 0;
    for (int j = 0; j < 16; ++j) {
      if ((v >> j) & 1) out = static_cast<uint16_t>(out ^ map[j]);
    }
    return out;
  }
  uint16_t apply(int k, uint16_t v) const {
    return static_cast<uint16_t>(low[k][v & 0xFF] ^ high[k][v >> 8]);
  }
};

const ZeroPowers& zero_powers() {
  static const ZeroPowers table;
  return table;
}

}  // namespace

uint16_t fcs16_zeros(uint16_t fcs, uint64_t n) {
  const ZeroPowers& table = zero_powers();
  for (int k = 0; n != 0; ++k, n >>= 1) {
    if (n & 1) fcs = table.apply(k, fcs);
  }
  return fcs;
}

uint16_t fcs16_join(uint16_t fcs, uint16_t record_fcs, uint64_t len) {
  // From s, a record's bytes B give zeros(s, |B|) XOR fcs16_run(0, B), and
  // its own FCS is zeros(kFcsInit, |B|) XOR the same: the zeros map is
  // linear, so the difference of the start values is all that is carried.
  return static_cast<uint16_t>(fcs16_zeros(static_cast<uint16_t>(fcs ^ kFcsInit), len) ^
                               record_fcs);
}

bool fcs16_check(uint32_t stored, uint16_t computed) {
  const uint8_t tail[2] = {static_cast<uint8_t>(computed & 0xFF),
                           static_cast<uint8_t>(computed >> 8)};
  return fcs16_update(static_cast<uint16_t>(stored & 0xFFFF), tail, 2) == kFcsGood;
}

}  // namespace th
