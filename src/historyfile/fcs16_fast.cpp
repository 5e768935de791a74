// The fast FCS-16 paths: slicing tables (portable) and carry-less multiply
// folding (x86 with PCLMULQDQ), both checked against the byte table by the
// tests on every length and alignment class.
//
// The FCS is the reflected CRC with polynomial P = x^16 + x^12 + x^5 + 1
// (0x8408 reflected). Without its start value it is linear: the FCS of a
// message M from 0 is M(x) * x^16 mod P, with the first bit of the first
// byte as M's highest term. A start value s other than 0 is the same as
// starting from 0 with s's two bytes XORed into the first two bytes.
//
// Folding keeps a 128-bit value X congruent (mod P) to the bytes run so
// far, placed as the last 16 bytes of the message; appending a block B
// gives X * x^D + B, and X * x^D is congruent to a 128-bit product found by
// carry-less multiplying X's two 64-bit halves by constants x^k mod P. At
// the end the FCS of X's 16 bytes from 0 is the FCS of everything folded,
// and the slicing tables finish X and the last bytes.

#include "historyfile/fcs16_fast.h"
#include "platform/byte_order.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TH_FCS16_CLMUL 1
#include <immintrin.h>
#else
#define TH_FCS16_CLMUL 0
#endif

namespace th {
namespace {

constexpr uint16_t kReflectedPoly = 0x8408;
constexpr int kSlices = 16;

struct SliceTables {
  uint16_t t[kSlices][256];
};

// t[0] is the RFC 1662 table; t[k][b] is the FCS change of byte b followed
// by k zero bytes.
constexpr SliceTables make_slice_tables() {
  SliceTables s{};
  for (int b = 0; b < 256; ++b) {
    uint16_t c = static_cast<uint16_t>(b);
    for (int bit = 0; bit < 8; ++bit) {
      c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ kReflectedPoly : c >> 1);
    }
    s.t[0][b] = c;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (int b = 0; b < 256; ++b) {
      const uint16_t prev = s.t[k - 1][b];
      s.t[k][b] = static_cast<uint16_t>((prev >> 8) ^ s.t[0][prev & 0xFF]);
    }
  }
  return s;
}

constexpr SliceTables kTables = make_slice_tables();

uint16_t run_bytes(uint16_t fcs, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    fcs = static_cast<uint16_t>((fcs >> 8) ^ kTables.t[0][(fcs ^ p[i]) & 0xFF]);
  }
  return fcs;
}

// One 16-byte step: the running FCS enters through the first two bytes,
// and byte i acts through table 15 - i.
inline uint16_t slice16(uint16_t fcs, const uint8_t* p) {
  const auto& t = kTables.t;
  // the 16 bytes as four little-endian words
  const uint32_t a = load_le32(p) ^ fcs;
  const uint32_t b = load_le32(p + 4);
  const uint32_t c = load_le32(p + 8);
  const uint32_t d = load_le32(p + 12);
  return static_cast<uint16_t>(
      t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
      t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
      t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
      t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24]);
}

// The same for 8 bytes, through tables 7 to 0.
inline uint16_t slice8(uint16_t fcs, const uint8_t* p) {
  const auto& t = kTables.t;
  const uint32_t a = load_le32(p) ^ fcs;
  const uint32_t b = load_le32(p + 4);
  return static_cast<uint16_t>(t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^
                               t[4][a >> 24] ^ t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^
                               t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24]);
}

#if TH_FCS16_CLMUL

// x^e mod P in the normal (unreflected) bit order.
constexpr uint32_t x_pow_mod(uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) {
    r <<= 1;
    if (r & 0x10000u) r ^= 0x11021u;
  }
  return r;
}

// A constant as the 64-bit operand of a reflected carry-less multiply:
// the 16 coefficients reversed into the top 16 bits. Multiplying reflected
// operands yields the reflected product times x, so the exponent asked
// for is one less than the shift it stands for.
constexpr uint64_t fold_constant(uint32_t e) {
  const uint32_t r = x_pow_mod(e);
  uint32_t rev = 0;
  for (int i = 0; i < 16; ++i) rev |= ((r >> i) & 1u) << (15 - i);
  return static_cast<uint64_t>(rev) << 48;
}

// The multipliers that move a 128-bit value D bits further on: its first
// 8 bytes (the higher terms) by x^(D+64), its last 8 by x^D.
constexpr uint64_t kFold128Hi = fold_constant(128 + 64 - 1);
constexpr uint64_t kFold128Lo = fold_constant(128 - 1);
constexpr uint64_t kFold512Hi = fold_constant(512 + 64 - 1);
constexpr uint64_t kFold512Lo = fold_constant(512 - 1);

#define TH_CLMUL_TARGET __attribute__((target("pclmul,sse2")))
// The 32-bit Windows ABI keeps the stack 4-byte aligned only: the entry
// point of the vector code realigns it for its 16-byte spills.
#if defined(__i386__)
#define TH_CLMUL_ENTRY __attribute__((target("pclmul,sse2"), force_align_arg_pointer))
#else
#define TH_CLMUL_ENTRY TH_CLMUL_TARGET
#endif

TH_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

TH_CLMUL_TARGET inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

TH_CLMUL_TARGET inline __m128i constants(uint64_t hi_terms, uint64_t lo_terms) {
  return _mm_set_epi32(static_cast<int>(lo_terms >> 32), static_cast<int>(lo_terms),
                       static_cast<int>(hi_terms >> 32), static_cast<int>(hi_terms));
}

// Folds n >= 64 bytes (four lanes of 16 bytes, 64 bytes per step) and
// returns the FCS of everything.
TH_CLMUL_ENTRY uint16_t run_folded(uint16_t fcs, const uint8_t* p, size_t n) {
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(fcs));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 = constants(kFold512Hi, kFold512Lo);
  for (; n >= 64; p += 64, n -= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
  }
  const __m128i k128 = constants(kFold128Hi, kFold128Lo);
  x1 = _mm_xor_si128(x1, fold(x0, k128));
  x2 = _mm_xor_si128(x2, fold(x1, k128));
  x3 = _mm_xor_si128(x3, fold(x2, k128));
  for (; n >= 16; p += 16, n -= 16) x3 = _mm_xor_si128(fold(x3, k128), load(p));
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x3);
  return fcs16_run_sliced(slice16(0, rest), p, n);
}

#endif  // TH_FCS16_CLMUL

// Below this many bytes the folding's setup and finish cost more than
// they save.
constexpr size_t kClmulMin = 64;

}  // namespace

uint16_t fcs16_run_sliced(uint16_t fcs, const uint8_t* bytes, size_t len) {
  for (; len >= kSlices; bytes += kSlices, len -= kSlices) fcs = slice16(fcs, bytes);
  if (len >= 8) {
    fcs = slice8(fcs, bytes);
    bytes += 8;
    len -= 8;
  }
  return run_bytes(fcs, bytes, len);
}

uint16_t fcs16_run_bytewise(uint16_t fcs, const uint8_t* bytes, size_t len) {
  return run_bytes(fcs, bytes, len);
}

bool fcs16_clmul_available() {
#if TH_FCS16_CLMUL
  // The folding proves itself once before it is trusted: on a known vector
  // long enough for every folding step it must give what the tables give,
  // else the tables serve (a CPU or compiler fault stays harmless).
  static const bool available = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse2")) return false;
    uint8_t probe[203];
    for (size_t i = 0; i < sizeof probe; ++i) probe[i] = static_cast<uint8_t>(i * 167 + 13);
    return fcs16_clmul_agrees(probe, sizeof probe);
  }();
  return available;
#else
  return false;
#endif
}

bool fcs16_clmul_agrees(const uint8_t* bytes, size_t len) {
#if TH_FCS16_CLMUL
  static const uint16_t kStarts[] = {0xFFFF, 0, 0x1D0F};
  for (uint16_t start : kStarts) {
    const uint16_t want = fcs16_run_sliced(start, bytes, len);
    if (len >= kClmulMin && run_folded(start, bytes, len) != want) return false;
    if (run_bytes(start, bytes, len) != want) return false;
  }
  return true;
#else
  (void)bytes;
  (void)len;
  return false;
#endif
}

uint16_t fcs16_run_clmul(uint16_t fcs, const uint8_t* bytes, size_t len) {
#if TH_FCS16_CLMUL
  if (len >= kClmulMin) return run_folded(fcs, bytes, len);
#endif
  return fcs16_run_sliced(fcs, bytes, len);
}

uint16_t fcs16_run_fastest(uint16_t fcs, const uint8_t* bytes, size_t len) {
  if (len < kSlices) return run_bytes(fcs, bytes, len);
  return fcs16_clmul_available() ? fcs16_run_clmul(fcs, bytes, len)
                                 : fcs16_run_sliced(fcs, bytes, len);
}

}  // namespace th
