// The check value of a history file: the ones' complement of the FCS-16
// (RFC 1662) over all the records in file order (fcs16.cpp; the byte loop
// picks the fastest path the CPU allows, see fcs16_fast.h).
#ifndef TASKHISTORY_HISTORYFILE_CHECK_VALUE_H
#define TASKHISTORY_HISTORYFILE_CHECK_VALUE_H

#include <cstddef>
#include <cstdint>

namespace th {

constexpr uint16_t kFcsInit = 0xFFFF;  // running FCS before the first byte
constexpr uint16_t kFcsGood = 0xF0B8;  // RFC 1662's good-FCS residue

// The running FCS after `len` more bytes; a length below 1 leaves it as it is.
uint16_t fcs16_update(uint16_t fcs, const uint8_t* bytes, int32_t len);
// The same for any length (the loader and saver use this one).
uint16_t fcs16_run(uint16_t fcs, const uint8_t* bytes, size_t len);
// The running FCS after n more zero bytes, in O(log n) steps. The FCS is
// linear: the FCS of two byte strings of one length XORed together is the
// XOR of their running values from one start and from zero, so a change of
// a few bytes moves the final value by the FCS of the change, from zero,
// carried through the zero bytes behind it.
uint16_t fcs16_zeros(uint16_t fcs, uint64_t n);
// A record's own FCS: the running FCS over its bytes from kFcsInit. The
// store keeps it with each record (Node::fcs), so that a save joins the
// records' values instead of reading every record again.
inline uint16_t record_fcs(const uint8_t* bytes, size_t len) {
  return fcs16_run(kFcsInit, bytes, len);
}
// The running FCS `fcs` carried over a record of `len` bytes whose own
// FCS is `record_fcs`: fcs16_run(fcs, record, len) without its bytes, in
// O(log len) table look-ups.
uint16_t fcs16_join(uint16_t fcs, uint16_t record_fcs, uint64_t len);
// True when `stored` (low 16 bits count) is the check value for the FCS
// `computed`, i.e. its ones' complement: runs fcs16_update from `stored`
// over computed's two bytes, low byte first, and compares with kFcsGood.
bool fcs16_check(uint32_t stored, uint16_t computed);
// The check value a file carries for the final running FCS `fcs`.
inline uint16_t check_value_of(uint16_t fcs) { return static_cast<uint16_t>(~fcs & 0xFFFF); }

}  // namespace th

#endif  // TASKHISTORY_HISTORYFILE_CHECK_VALUE_H
