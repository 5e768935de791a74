// import of the JSON Lines that export --lines writes (text/json_lines.h):
// line by line, each node added through the exports as soon as its line
// is read, so that memory holds the library's tree, one line and the
// NodeIds of the categories, never the document.
#ifndef TASKHIST_IMPORT_LINES_H
#define TASKHIST_IMPORT_LINES_H

#include <cstdint>
#include <string>

#include "reading/byte_source.h"
#include "reading/library.h"

namespace taskhist {

// The longest line import takes: far more than the longest node (every
// field full, written as \u escapes) needs.
inline constexpr size_t kMaxJsonLine = size_t{1} << 20;

// True when the source's first line (read ahead, not taken) is the first
// line of JSON Lines: an object whose "format" is "taskhist-lines".
bool starts_json_lines(ByteSource& source);

struct ImportCounts {
  uint64_t categories = 0, items = 0;
};

// Reads every line of `source` into the history whose root is `root`: the
// first line is the head, the next the root's record, then one node a
// line, added as the last child of its parent. `name` is the document's
// name for messages, `size` its size in bytes (0 when not known, for
// progress). Throws ToolError: kExitData with the line's number and place
// ("in.jsonl: line 7: /text3: length 9000 exceeds 8192") for a line that
// does not fit, kExitRefused or kExitNoMemory when the library refuses a
// node. Writes no file: the caller flushes once every line fit.
ImportCounts import_json_lines(const std::string& name, NodeId root, ByteSource& source,
                               uint64_t size);

}  // namespace taskhist

#endif  // TASKHIST_IMPORT_LINES_H
