// Record unique ids: 20 decimal digits, yymmddhhmmss, the millisecond and
// five counting digits, made from the UTC clock and the library's own
// generator (never the C library's rand, which belongs to the host).
//
// The generator treats the 17 digits of time (yyyymmddhhmmssmmm) and the 5
// counting digits as one 22-digit number that only grows. When the clock
// reads a later time than the previous id's, the next id takes the clock's
// time and fresh random digits; otherwise (the same millisecond, a clock
// that stepped back, or all 100000 values of a millisecond used) it is the
// previous id plus one, so the time digits may run ahead of the clock for a
// while. Ids of one process therefore never repeat, and no call waits. An
// id shows the last 20 of the 22 digits.
//
// All state is guarded by a lock of its own, so make_record_uid may be
// called from any thread, with or without a store's lock held.
#include "records/uid.h"
#include "platform/mix64.h"
#include "test_hooks/uids.h"

namespace th {
namespace {

constexpr uint32_t kRandomRange = 100000;
constexpr uint64_t kDefaultSeed = 0x2545F4914F6CDD1Dull;
constexpr int64_t kShownTimeRange = 1000000000000000;  // the last 15 time digits

struct UidState {
  uint64_t random_state = kDefaultSeed;
  bool has_previous = false;
  uint64_t previous_time = 0;   // yyyymmddhhmmssmmm as a number
  uint32_t previous_count = 0;  // the five counting digits
};

struct UidGenerator {
  RecursiveLock lock;
  UidState state TH_GUARDED_BY(lock);
};

UidGenerator& generator() {
  static UidGenerator g;
  return g;
}

// SplitMix64: one 64-bit output per call from a 64-bit counter state.
uint64_t next_random(uint64_t* state) { return mix64(*state += kGoldenGamma); }

// The 17 time digits yyyymmddhhmmssmmm of t as one number; later times give
// larger numbers.
uint64_t time_number(const UtcTime& t) {
  uint64_t v = static_cast<uint64_t>(t.year);
  const int rest[] = {t.month, t.day, t.hour, t.minute, t.second};
  for (int field : rest) v = v * 100 + static_cast<uint64_t>(field);
  return v * 1000 + static_cast<uint64_t>(t.millisecond);
}

// Writes `value` modulo `modulus` as `width` digits, zero-padded.
void put_digits(uint8_t* dest, int64_t value, int64_t modulus, int width) {
  int64_t v = ((value % modulus) + modulus) % modulus;
  for (int i = width - 1; i >= 0; --i) {
    dest[i] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  }
}

// Chooses the time and counting digits of the next id.
void advance(UidState& s, uint64_t now) {
  if (!s.has_previous || now > s.previous_time) {
    s.has_previous = true;
    s.previous_time = now;
    s.previous_count = static_cast<uint32_t>(next_random(&s.random_state) % kRandomRange);
    return;
  }
  if (++s.previous_count == kRandomRange) {
    s.previous_count = 0;
    ++s.previous_time;
  }
}

}  // namespace

uint32_t format_record_uid(uint8_t* dest, const UtcTime& t, uint32_t r) {
  put_digits(dest, t.year, 100, 2);
  put_digits(dest + 2, t.month, 100, 2);
  put_digits(dest + 4, t.day, 100, 2);
  put_digits(dest + 6, t.hour, 100, 2);
  put_digits(dest + 8, t.minute, 100, 2);
  put_digits(dest + 10, t.second, 100, 2);
  put_digits(dest + 12, t.millisecond, 1000, 3);
  put_digits(dest + 15, r, kRandomRange, 5);
  return kRecordUidLen;
}

uint32_t make_record_uid(uint8_t* dest) {
  const uint64_t now = time_number(utc_now());
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  advance(g.state, now);
  put_digits(dest, static_cast<int64_t>(g.state.previous_time % kShownTimeRange), kShownTimeRange,
             15);
  put_digits(dest + 15, g.state.previous_count, kRandomRange, 5);
  return kRecordUidLen;
}

void seed_record_uids(uint64_t seed) {
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  g.state.random_state = seed;
}

void reset_record_uids_for_testing() {
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  g.state = UidState{};
}

}  // namespace th
