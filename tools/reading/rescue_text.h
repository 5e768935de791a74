// What a rescue (rescue.h) lost, in the words that recover reports and
// check repeats for a damaged file, so that the two give the same counts.
#ifndef TASKHIST_RESCUE_TEXT_H
#define TASKHIST_RESCUE_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "reading/rescue.h"

namespace taskhist {

// One line for each damaged stretch, in file order, without an end of
// line: "lost: offsets 2958 to 8271 (5313 bytes, 23 blocks by the
// header's node count): block at offset 2958: ...", or for the stretch
// at the end of a file cut short "lost: the file is cut short after
// 500000 bytes, inside the block at offset 499873 (the record runs past
// the end of the file); 1233 blocks are missing by the header's node
// count". A stretch gives the blocks seen in it (at least that many were
// lost: a block whose line is broken has no tag to count), or, when it is
// the only one, the number the header's node count leaves unsaved.
std::vector<std::string> lost_lines(const Rescue& r);

// The header's node count against the blocks saved: "the header counts
// 62 nodes: 23 of them could not be saved", or why that is unknown; empty
// when the header was lost and nothing else was.
std::string count_line(const Rescue& r);

// The blocks the header counts that the rescue could not save, when the
// header was read and counts at least as many as were saved.
bool lost_by_count(const Rescue& r, uint64_t* lost);

}  // namespace taskhist

#endif  // TASKHIST_RESCUE_TEXT_H
