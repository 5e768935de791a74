// Record unique ids: the 20-digit uid the library writes into every record
// it adds, made from the UTC clock and the library's own generator.
#ifndef TASKHISTORY_RECORDS_UID_H
#define TASKHISTORY_RECORDS_UID_H

#include <cstdint>

#include "platform/platform.h"

namespace th {

constexpr uint32_t kRecordUidLen = 20;

// Writes the 20-digit id for time t and counting digits r (taken modulo
// 100000) into dest[0..19]: yymmddhhmmss, milliseconds (3 digits),
// counting digits (5 digits). Writes exactly 20 bytes, no terminator; returns 20.
uint32_t format_record_uid(uint8_t* dest, const UtcTime& t, uint32_t r);

// Writes a fresh id for the current UTC time into dest[0..19] and returns
// 20: the time digits, then five counting digits, the first four of them
// this process's lane (drawn by seed_record_uids) and the last one
// counting the ids of a millisecond. Ids made by one process never repeat
// and the call never waits: when the clock is not ahead of the previous
// id (the same millisecond, or a clock that stepped back), the id is the
// previous one plus one while the lane's ten counts last, and then the
// next millisecond with the lane's first count (the time digits may run
// ahead of the clock, a tenth of a millisecond an id, and always read as
// a real UTC time); once the clock is ahead again the id takes its time.
// Ids of two processes meet only when both drew the same lane, one
// chance in 10,000, however many ids each makes. A process that never
// seeded draws its lane at its first id, as seed_record_uids() does.
// Thread-safe; draws from the library's own generator, never from rand().
uint32_t make_record_uid(uint8_t* dest);

// Draws this process's lane afresh (init does, whatever its result): from
// a seed that mixes the finest clock there is, the process id, addresses
// in the process (placed anew in each process where the system randomises
// its address space) and a count of the seedings so far. Ids made before
// and after still never repeat.
void seed_record_uids();

// The same from a given seed: one seed, one lane.
void seed_record_uids(uint64_t seed);

}  // namespace th

#endif  // TASKHISTORY_RECORDS_UID_H
