// Record unique ids: 20 decimal digits, yymmddhhmmss, the millisecond and
// five random digits, made from the UTC clock and the library's own
// generator (never the C library's rand, which belongs to the host).
//
// Ids of one process never repeat. The generator remembers the time and the
// random digits of the previous id; an id whose clock reading is not later
// than that (the same millisecond, or a clock that stepped back) takes the
// previous id's time and the previous digits plus one, modulo 100000. When
// all 100000 values of that millisecond are used, the call waits until the
// clock passes it. Times therefore never decrease from one id to the next,
// and within one time the digits are distinct.
//
// All state is guarded by one lock of its own, held for the whole call
// (also while waiting), so make_record_uid may be called from any thread,
// with or without a store's lock held.
#include <chrono>
#include <thread>

#include "records/record.h"
#include "records/uid.h"
#include "test_hooks/uids.h"

namespace th {
namespace {

constexpr uint32_t kRandomRange = 100000;
constexpr uint64_t kDefaultSeed = 0x2545F4914F6CDD1Dull;

struct UidState {
  uint64_t random_state = kDefaultSeed;
  bool has_previous = false;
  UtcTime previous{};
  uint32_t previous_random = 0;
  uint32_t used_in_previous = 0;  // ids made with the time `previous`
};

struct UidGenerator {
  RecursiveLock lock;
  UidState state;
};

UidGenerator& generator() {
  static UidGenerator g;
  return g;
}

// splitmix64: one 64-bit output per call from a 64-bit counter state.
uint64_t next_random(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// True when a is a later time than b (field by field, year first).
bool is_later(const UtcTime& a, const UtcTime& b) {
  const int fa[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
  const int fb[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
  for (int i = 0; i < 7; ++i) {
    if (fa[i] != fb[i]) return fa[i] > fb[i];
  }
  return false;
}

// Writes `value` modulo `modulus` as `width` digits, zero-padded.
void put_digits(uint8_t* dest, int64_t value, int64_t modulus, int width) {
  int64_t v = ((value % modulus) + modulus) % modulus;
  for (int i = width - 1; i >= 0; --i) {
    dest[i] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  }
}

// Re-reads the clock until it is later than t. Only reached after 100000
// ids within one millisecond.
UtcTime wait_until_later_than(const UtcTime& t) {
  for (;;) {
    const UtcTime now = utc_now();
    if (is_later(now, t)) return now;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Starts a new time: fresh random digits.
void begin_time(UidState& s, const UtcTime& now) {
  s.has_previous = true;
  s.previous = now;
  s.previous_random = static_cast<uint32_t>(next_random(&s.random_state) % kRandomRange);
  s.used_in_previous = 1;
}

// Another id with the previous time: the next digits.
void continue_time(UidState& s) {
  s.previous_random = (s.previous_random + 1) % kRandomRange;
  ++s.used_in_previous;
}

// Chooses the time and digits of the next id. Caller holds the lock.
void advance(UidState& s) {
  const UtcTime now = utc_now();
  if (!s.has_previous || is_later(now, s.previous)) return begin_time(s, now);
  if (s.used_in_previous < kRandomRange) return continue_time(s);
  begin_time(s, wait_until_later_than(s.previous));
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
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  advance(g.state);
  return format_record_uid(dest, g.state.previous, g.state.previous_random);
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
