// Faster ways to run the FCS-16 (the check value's CRC) over many bytes,
// each giving exactly the value of the byte-at-a-time table code:
//  - sliced: 16 bytes per step through 16 tables of 256 entries (portable);
//  - carry-less multiply: 64 bytes per step with PCLMULQDQ on x86 CPUs
//    that have it, chosen at run time (also in the 32-bit build).
// fcs16_run (check_value.h) picks the fastest one the CPU allows; these
// entry points exist so that tests and benchmarks can run each one. None
// allocates, takes a lock or fails.
#ifndef TASKHISTORY_HISTORYFILE_FCS16_FAST_H
#define TASKHISTORY_HISTORYFILE_FCS16_FAST_H

#include <cstddef>
#include <cstdint>

namespace th {

// One byte per step with the RFC 1662 table: the reference.
uint16_t fcs16_run_bytewise(uint16_t fcs, const uint8_t* bytes, size_t len);

// Sixteen bytes per step (slicing tables); any length.
uint16_t fcs16_run_sliced(uint16_t fcs, const uint8_t* bytes, size_t len);

// True when this CPU can run fcs16_run_clmul and, tried once on a known
// vector, it gave the tables' values.
bool fcs16_clmul_available();
// True when carry-less multiply folding (when the build has it) and the
// byte table give the sliced value on these bytes from three start values;
// false without the folding in the build. Only to be called where the CPU
// has the instructions (the start-up check of fcs16_clmul_available).
bool fcs16_clmul_agrees(const uint8_t* bytes, size_t len);

// Carry-less multiply folding; any length (short runs go to the sliced
// code). Only to be called when fcs16_clmul_available() is true.
uint16_t fcs16_run_clmul(uint16_t fcs, const uint8_t* bytes, size_t len);

// The fastest of the above that this CPU runs.
uint16_t fcs16_run_fastest(uint16_t fcs, const uint8_t* bytes, size_t len);

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_FCS16_FAST_H
