// A buffered stream of a document's bytes; see byte_source.h.
#include "reading/byte_source.h"

#include <cstring>

namespace taskhist {

// Nothing is read again once fread has given 0 bytes. A refill overwrites the buffer, so a view
// from ahead() holds only until then.
bool ByteSource::at_end() {
  if (at_ < end_) return false;
  if (ended_) return true;
  at_ = 0;
  end_ = std::fread(buf_, 1, sizeof buf_, f_);
  if (end_ == 0) ended_ = true;
  return ended_;
}

std::string_view ByteSource::ahead() {
  at_end();
  return std::string_view(buf_ + at_, end_ - at_);
}

bool ByteSource::read_line(std::string* line, size_t max, bool* too_long) {
  line->clear();
  *too_long = false;
  // Tells the end from an empty line: "\n" alone gives true with an empty line.
  if (at_end()) return false;
  while (!at_end()) {
    const char* from = buf_ + at_;
    size_t n = end_ - at_;
    const void* nl = std::memchr(from, '\n', n);
    size_t take = nl == nullptr ? n : static_cast<size_t>(static_cast<const char*>(nl) - from);
    // With max 5, "abcdefgh" has take 8 and room 5: five bytes are kept, eight skipped.
    size_t room = line->size() < max ? max - line->size() : 0;
    if (take > room) *too_long = true;
    line->append(from, take < room ? take : room);
    at_ += take;
    consumed_ += take;
    if (nl != nullptr) {
      ++at_, ++consumed_;
      break;
    }
  }
  if (!*too_long && !line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace taskhist
