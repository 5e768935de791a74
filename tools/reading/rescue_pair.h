// Rescuing a history from both of its files: the damaged file and its
// ".bak" copy, which the same save wrote with the same bytes, block for
// block. Each block is taken from whichever file holds it whole at the
// same place: a block lost in one file (in a damaged stretch, past the
// end of a file cut short, or failing the record check) comes from the
// other, and where both files hold a block at one place that differs
// between them, the stored check value chooses the version that makes it
// match. So a history with one bad block in each file comes back whole.
// Nothing here writes.
#ifndef TASKHIST_RESCUE_PAIR_H
#define TASKHIST_RESCUE_PAIR_H

#include <string>

#include "reading/rescue.h"

namespace taskhist {

// The rescue of `file` (its bytes; `file_rescue` is rescue_blocks of
// them) with the help of `copy` (the bytes of its copy, empty when there
// is none) named `copy_name` in the notes; `file_rescue` itself when it
// is not damaged or there is no copy. The
// copy is used only when it holds the same save: both headers (where both
// were read) give the same check value and node count, and more of the
// blocks that both files hold at the same place agree than differ. Each
// block taken from the copy has its reason in RescuedBlock::taken; the
// result's copy_note says what became of the copy. Without a copy that
// helps, the rescue of `file` alone (rescue_blocks).
Rescue rescue_pair(Rescue file_rescue, const std::string& file, const std::string& copy,
                   const std::string& copy_name);

// The same over the files at `path` and `copy_path`, read a window at a
// time, keeping no record (RescuedBlock::record stays empty): what check
// counts of what recover saves from both. The rescue of `path` alone
// (count_rescued_blocks) when it is not damaged or the copy is no file.
Rescue count_rescued_pair(const std::string& path, const std::string& copy_path);
// The same from count_rescued_blocks of `path` (`alone`) and, when given,
// of `copy_path` (*copy_rescue, which it takes), made already.
Rescue count_rescued_pair(Rescue alone, const std::string& path, const std::string& copy_path,
                          Rescue* copy_rescue = nullptr);

}  // namespace taskhist

#endif  // TASKHIST_RESCUE_PAIR_H
