// Record unique ids: 20 decimal digits, yymmddhhmmss, the millisecond and
// five counting digits, made from the UTC clock and the library's own
// generator (never the C library's rand, which belongs to the host).
//
// The first four counting digits are the process's lane, drawn at every
// init from a seed that tells processes apart (the finest clock there is,
// the process id and addresses in the process); the fifth counts the ids
// of one millisecond. An id is a point (millisecond, count) that only
// grows. When the clock reads a later millisecond than the previous id's,
// the next id takes it and the lane's first count; otherwise (the same
// millisecond, or a clock that stepped back) it is the previous id plus
// one while the lane's ten counts last, and then the next millisecond
// with the lane's first count, so the time digits may run ahead of the
// clock for a while (a tenth of a millisecond an id). Ids of one process
// therefore never repeat, and no call waits.
//
// Ids of two processes meet only where both drew the same lane (one
// chance in 10,000 for two processes, each pair of processes alike) and
// make ids in the same milliseconds. A burst does not raise that chance:
// however many ids a process makes at once, it stays in its lane. Fresh
// random digits for each millisecond would not do: a burst of 1,000 ids
// in one millisecond, which takes well under one, would meet another
// process's burst one time in 50.
//
// The time digits are always a real UTC time: running ahead carries into
// seconds, minutes and the calendar as the clock would.
//
// All state is guarded by a lock of its own, so make_record_uid may be
// called from any thread, with or without a store's lock held.
#include "records/uid.h"
#include "platform/mix64.h"
#include "test_hooks/uids.h"

namespace th {
namespace {

constexpr uint32_t kRandomRange = 100000;  // the five counting digits
constexpr uint32_t kCountsPerMs = 10;      // ids of one lane in one millisecond
constexpr uint32_t kLanes = kRandomRange / kCountsPerMs;
constexpr int64_t kMsPerDay = 86400000;

struct UidState {
  bool seeded = false;
  uint32_t lane = 0;  // the first four counting digits
  bool has_previous = false;
  int64_t previous_ms = 0;      // milliseconds since 1970-01-01 00:00 UTC
  uint32_t previous_count = 0;  // the five counting digits
  uint64_t seedings = 0;        // seeds drawn from the process so far
};

struct UidGenerator {
  RecursiveLock lock;
  UidState state TH_GUARDED_BY(lock);
};

UidGenerator& generator() {
  static UidGenerator g;
  return g;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar; a month outside 1..12 counts on into the years around it.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y += (m >= 1 ? m - 1 : m - 12) / 12;
  m = ((m - 1) % 12 + 12) % 12 + 1;
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil for months within 1..12.
void civil_from_days(int64_t z, UtcTime* t) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  t->year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  t->month = static_cast<int>(month);
  t->day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

int64_t to_ms(const UtcTime& t) {
  const int64_t day = days_from_civil(t.year, t.month, t.day);
  return ((day * 24 + t.hour) * 60 + t.minute) * 60000 + int64_t{t.second} * 1000 + t.millisecond;
}

UtcTime from_ms(int64_t ms) {
  int64_t day = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --day;
  }
  UtcTime t{};
  civil_from_days(day, &t);
  t.hour = static_cast<int>(rest / 3600000);
  t.minute = static_cast<int>(rest / 60000 % 60);
  t.second = static_cast<int>(rest / 1000 % 60);
  t.millisecond = static_cast<int>(rest % 1000);
  return t;
}

// Writes `value` modulo `modulus` as `width` digits, zero-padded.
void put_digits(uint8_t* dest, int64_t value, int64_t modulus, int width) {
  int64_t v = ((value % modulus) + modulus) % modulus;
  for (int i = width - 1; i >= 0; --i) {
    dest[i] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  }
}

// One more input into a seed: every bit of `value` reaches every bit.
uint64_t fold(uint64_t seed, uint64_t value) { return mix64(seed ^ mix64(value + kGoldenGamma)); }

// A seed that differs between processes and between the seedings of one:
// the finest clock there is, the process id, where the library's data and
// the caller's stack lie (address space layout randomisation places them
// anew in every process) and the count of seedings so far.
uint64_t process_seed(UidState& s) {
  const int on_stack = 0;
  uint64_t seed = fold(kGoldenGamma, fine_clock_reading());
  seed = fold(seed, process_id());
  seed = fold(seed, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&generator())));
  seed = fold(seed, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&on_stack)));
  return fold(seed, ++s.seedings);
}

void seed_state(UidState& s, uint64_t seed) {
  s.lane = static_cast<uint32_t>(mix64(seed + kGoldenGamma) % kLanes);
  s.seeded = true;
}

// Chooses the time and counting digits of the next id.
void advance(UidState& s, int64_t now) {
  if (!s.seeded) seed_state(s, process_seed(s));
  const uint32_t first = s.lane * kCountsPerMs;
  if (!s.has_previous || now > s.previous_ms) {
    s.has_previous = true;
    s.previous_ms = now;
    s.previous_count = first;
    return;
  }
  // The clock is not ahead: count on within the lane, then take the next
  // millisecond. The lane's counts lie above the previous count only when
  // the previous id was of this lane (a seeding in between changed it).
  if (s.previous_count >= first && s.previous_count + 1 < first + kCountsPerMs) {
    ++s.previous_count;
    return;
  }
  ++s.previous_ms;
  s.previous_count = first;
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
  const int64_t now = to_ms(utc_now());
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  advance(g.state, now);
  return format_record_uid(dest, from_ms(g.state.previous_ms), g.state.previous_count);
}

void seed_record_uids() {
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  seed_state(g.state, process_seed(g.state));
}

void seed_record_uids(uint64_t seed) {
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  seed_state(g.state, seed);
}

void reset_record_uids_for_testing() {
  UidGenerator& g = generator();
  LockGuard guard(g.lock);
  g.state = UidState{};
}

}  // namespace th
