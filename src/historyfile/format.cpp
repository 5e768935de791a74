// The header block and node line: written with printf conventions, read
// back with scanf conventions on a zero-terminated copy that never reaches
// past the block's own bytes.
#include <cstdio>
#include <cstring>

#include "historyfile/historyfile.h"

namespace th {
namespace {

constexpr char kHeaderFormat[] = "version=%02d.%02d %04x %08x\n";
constexpr char kLineFormat[] = "item=%08x %08x %d %08x";

// ASCII letters folded to lower case; every other byte stays as it is.
unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool tag_matches(const uint8_t* bytes, const char* tag) {
  for (size_t i = 0; tag[i] != '\0'; ++i) {
    if (fold(bytes[i]) != fold(static_cast<unsigned char>(tag[i]))) return false;
  }
  return true;
}

}  // namespace

void format_header_block(const HeaderFields& h, uint8_t out[kHeaderBlockSize]) {
  char text[kHeaderBlockSize] = {};
  std::snprintf(text, sizeof text, kHeaderFormat, static_cast<int>(h.major),
                static_cast<int>(h.minor), static_cast<unsigned>(h.check & 0xFFFF),
                static_cast<unsigned>(h.node_count));
  std::memcpy(out, text, kHeaderBlockSize);
}

void format_node_line(const LineFields& l, uint8_t out[kNodeLineSize]) {
  char text[kNodeLineSize] = {};
  std::snprintf(text, sizeof text, kLineFormat, static_cast<unsigned>(l.parent_id),
                static_cast<unsigned>(l.node_id), static_cast<int>(l.kind),
                static_cast<unsigned>(l.record_length));
  std::memcpy(out, text, kNodeLineSize);
}

bool has_header_tag(const uint8_t block[kHeaderBlockSize]) {
  return tag_matches(block, "version=");
}

bool has_line_tag(const uint8_t line[kNodeLineSize]) { return tag_matches(line, "item="); }

int parse_header_block(const uint8_t block[kHeaderBlockSize], HeaderFields* out) {
  char text[kHeaderBlockSize + 1];
  std::memcpy(text, block, kHeaderBlockSize);
  text[kHeaderBlockSize] = '\0';
  int major = out->major;
  int minor = out->minor;
  unsigned check = out->check;
  unsigned count = out->node_count;
  const int n = std::sscanf(text, kHeaderFormat, &major, &minor, &check, &count);
  out->major = major;
  out->minor = minor;
  out->check = check;
  out->node_count = count;
  return n < 0 ? 0 : n;
}

int parse_node_line(const uint8_t line[kNodeLineSize], LineFields* out) {
  char text[kNodeLineSize + 1];
  std::memcpy(text, line, kNodeLineSize);
  text[kNodeLineSize] = '\0';
  unsigned parent = out->parent_id;
  unsigned node = out->node_id;
  int kind = out->kind;
  unsigned length = out->record_length;
  const int n = std::sscanf(text, kLineFormat, &parent, &node, &kind, &length);
  out->parent_id = parent;
  out->node_id = node;
  out->kind = kind;
  out->record_length = length;
  return n < 0 ? 0 : n;
}

}  // namespace th
