// The words of what a rescue lost; see rescue_text.h.
#include "reading/rescue_text.h"

#include "text/output.h"

namespace taskhist {
namespace {

// Words the last stretch of a file cut short, whose end is given as the file's length. by_count
// may be true only after lost_by_count succeeded, or the unsigned subtraction could wrap.
std::string cut_short_line(const Rescue& r, const LostRange& l, bool by_count) {
  const uint64_t saved = r.blocks.size();
  std::string missing = by_count
                            ? plural(r.node_count - saved, "block is", "blocks are") +
                                  " missing by the header's node count"
                            : "at least " + plural(l.blocks, "block is", "blocks are") + " missing";
  // The line gives the offset itself, so a reason's lead up to its first ": " is dropped; without
  // one the whole reason stays.
  const size_t colon = l.reason.find(": ");
  const std::string why = colon == std::string::npos ? l.reason : l.reason.substr(colon + 2);
  return "lost: the file is cut short after " + plural(l.end, "byte", "bytes") +
         ", inside the block at offset " + std::to_string(l.begin) + " (" + why + "); " + missing;
}

}  // namespace

bool lost_by_count(const Rescue& r, uint64_t* lost) {
  // A count below the blocks saved would wrap the difference, so *lost stays untouched; equal
  // numbers succeed with 0.
  if (!r.count_known || r.node_count < r.blocks.size()) return false;
  *lost = r.node_count - r.blocks.size();
  return true;
}

std::vector<std::string> lost_lines(const Rescue& r) {
  std::vector<std::string> lines;
  uint64_t unsaved = 0;
  // One total cannot be split among several stretches. It must also exceed the blocks seen: 62
  // counted less 39 saved is 23, which replaces a seen 20 but not a seen 23.
  const bool by_count =
      r.lost.size() == 1 && lost_by_count(r, &unsaved) && unsaved > r.lost.front().blocks;
  for (const LostRange& l : r.lost) {
    // Compares addresses, so l must stay a reference into r.lost.
    if (&l == &r.lost.back() && r.cut_short()) {
      lines.push_back(cut_short_line(r, l, by_count));
      continue;
    }
    std::string blocks = by_count
                             ? plural(unsaved, "block", "blocks") + " by the header's node count"
                             : "at least " + plural(l.blocks, "block", "blocks");
    lines.push_back("lost: offsets " + std::to_string(l.begin) + " to " + std::to_string(l.end) +
                    " (" + plural(l.end - l.begin, "byte", "bytes") + ", " + blocks +
                    "): " + l.reason);
  }
  return lines;
}

std::string count_line(const Rescue& r) {
  uint64_t unsaved = 0;
  if (lost_by_count(r, &unsaved)) {
    return "the header counts " + plural(r.node_count, "node", "nodes") + ": " +
           std::to_string(unsaved) + " of them could not be saved";
  }
  // Reached only when the count is below the blocks saved.
  if (r.count_known) {
    return "the header counts " + plural(r.node_count, "node", "nodes") +
           ", fewer than were read: how many were lost is unknown";
  }
  return r.lost.empty() ? "" : "the header is lost: how many nodes were lost is unknown";
}

}  // namespace taskhist
