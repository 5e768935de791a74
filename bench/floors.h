// The physical floors the library is measured against: the least work that
// any store of the same bytes would have to do on this machine.
#ifndef TASKHISTORY_BENCH_FLOORS_H
#define TASKHISTORY_BENCH_FLOORS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "taskhistory.h"

namespace bench {

// Writes `bytes` to each of the two paths as a save would: fopen "w+b"
// (creating or truncating), one fwrite of everything, fflush, fsync,
// fclose. False when anything fails.
bool write_two_files(const std::vector<uint8_t>& bytes, const std::string& a, const std::string& b);

// The same with the commits a crash-safe save of this format makes: 50
// zero bytes where the header goes, fsync; the rest, fsync; the real
// header over the zeros, fsync.
bool write_two_files_committed(const std::vector<uint8_t>& bytes, const std::string& a,
                               const std::string& b);

// Writes `bytes` over each of the two existing files in place, as an
// in-place save does with one commit: fopen "r+b" (no truncation), one
// fwrite of everything, the file cut to that length, fflush, fsync,
// fclose. False when anything fails.
bool write_two_files_in_place(const std::vector<uint8_t>& bytes, const std::string& a,
                              const std::string& b);

// The least a patched save of both files does: in each, 50 bytes at the
// start written and committed, `size` bytes at each of `offsets` written
// and committed, 50 bytes at the start again and committed (pwrite and
// fdatasync). False when anything fails.
bool patch_two_files(const std::string& a, const std::string& b,
                     const std::vector<uint64_t>& offsets, uint32_t size);

// Reads the history file at `path` from start to end in 1 MiB blocks into
// one reused buffer and runs the library's fastest FCS over exactly the
// record bytes, as the check value covers them (node lines and header
// are stepped over). Returns the check value the file would need, or -1
// when the file cannot be read.
int32_t read_and_check(const std::string& path);

// read_and_check, also keeping every record in a heap block of its own
// (malloc of its size and a copy, as a loaded tree holds them); the
// blocks are appended to *kept, which the caller releases. The floor of a
// load that keeps what it read.
int32_t read_check_and_keep(const std::string& path, std::vector<void*>* kept);

// A record held in memory: its packed bytes.
struct PackedRef {
  const uint8_t* bytes;
  uint32_t size;
};

// Hands each record to the caller in its fixed form, as get_item_info
// does, with nothing else: the packed bytes copied to the front of *out
// and the rest of the 12496 bytes zeroed. Returns a sum of bytes seen, so
// that no work can be left out.
uint64_t copy_records(const std::vector<PackedRef>& records, ItemInfo* out);

// In-use heap bytes (mallinfo2: arena plus mapped blocks).
uint64_t heap_in_use();

// The allocator's own overhead per allocation for blocks of these sizes:
// the in-use heap growth of allocating each once, beyond the sizes asked.
double allocator_overhead(const std::vector<uint32_t>& sizes);

// Resident set size of the process in bytes (/proc/self/statm).
uint64_t resident_bytes();

}  // namespace bench

#endif  // TASKHISTORY_BENCH_FLOORS_H
