// Record unique ids: the 20-digit uid the library writes into every record
// it adds, made from the UTC clock and the library's own generator.
#ifndef TASKHISTORY_RECORDS_UID_H
#define TASKHISTORY_RECORDS_UID_H

#include <cstdint>

#include "platform/platform.h"

namespace th {

constexpr uint32_t kRecordUidLen = 20;

// Writes the 20-digit id for time t and random number r (taken modulo
// 100000) into dest[0..19]: yymmddhhmmss, milliseconds (3 digits), random
// (5 digits). Writes exactly 20 bytes, no terminator; returns 20.
uint32_t format_record_uid(uint8_t* dest, const UtcTime& t, uint32_t r);

// Writes a fresh id for the current UTC time into dest[0..19] and returns
// 20. Ids made by one process never repeat and the call never waits: when
// the clock is not ahead of the previous id (the same millisecond, a clock
// that stepped back, or 100000 ids within one millisecond), the id is the
// previous one plus one, its 17 time digits and 5 counting digits read as
// one number; once the clock is ahead again the id takes its time.
// Thread-safe; draws from the library's own generator, never from rand().
uint32_t make_record_uid(uint8_t* dest);

// Seeds the generator behind the random digits.
void seed_record_uids(uint64_t seed);

}  // namespace th

#endif  // TASKHISTORY_RECORDS_UID_H
