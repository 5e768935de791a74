// The header block and node line: written with printf conventions, read
// back with scanf conventions on a zero-terminated copy that never reaches
// past the block's own bytes. The node lines the saver writes take a
// hand-written path both ways that gives the same bytes and numbers.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "historyfile/format.h"

namespace th {
namespace {

#define TH_VERSION_FORMAT "%02d.%02d"
constexpr char kVersionFormat[] = TH_VERSION_FORMAT;
constexpr char kHeaderFormat[] = "version=" TH_VERSION_FORMAT " %04x %08x\n";
#undef TH_VERSION_FORMAT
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

// ---- The saver's and loader's own node lines ---------------------------
// Lines as the saver writes them (kind one digit, every number eight
// lowercase hex digits) are formatted and parsed by hand; the result is the
// one printf and scanf give, which every other line still goes through.

constexpr char kHexDigits[] = "0123456789abcdef";

void put_hex8(char* out, uint32_t v) {
  for (int i = 7; i >= 0; --i, v >>= 4) out[i] = kHexDigits[v & 0xF];
}

// The 33 characters of a line whose kind is one digit, as printf writes
// them.
void format_plain_line(const LineFields& l, char* text) {
  std::memcpy(text, "item=", 5);
  put_hex8(text + 5, l.parent_id);
  text[13] = ' ';
  put_hex8(text + 14, l.node_id);
  text[22] = ' ';
  text[23] = static_cast<char>('0' + l.kind);
  text[24] = ' ';
  put_hex8(text + 25, l.record_length);
}

// The value of every byte as a hex digit in either case, or -1.
struct HexValues {
  int8_t of[256];
};
constexpr HexValues make_hex_values() {
  HexValues h{};
  for (int c = 0; c < 256; ++c) {
    h.of[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
              : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
              : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                     : int8_t{-1};
  }
  return h;
}
constexpr HexValues kHexValues = make_hex_values();

// Eight hex digits at p into *out; false when one is not a hex digit.
bool get_hex8(const uint8_t* p, uint32_t* out) {
  int32_t bad = 0;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const int32_t d = kHexValues.of[p[i]];
    bad |= d;
    v = (v << 4) | static_cast<uint32_t>(d & 0xF);
  }
  if (bad < 0) return false;
  *out = v;
  return true;
}

// "item=" hhhhhhhh ' ' hhhhhhhh ' ' d ' ' hhhhhhhh: scanf reads exactly
// these four numbers from such a line, whatever follows them.
bool parse_plain_line(const uint8_t* line, LineFields* out) {
  LineFields f;
  if (std::memcmp(line, "item=", 5) != 0 || line[13] != ' ' || line[22] != ' ' || line[24] != ' ' ||
      line[23] < '0' || line[23] > '9') {
    return false;
  }
  if (!get_hex8(line + 5, &f.parent_id) || !get_hex8(line + 14, &f.node_id) ||
      !get_hex8(line + 25, &f.record_length)) {
    return false;
  }
  f.kind = line[23] - '0';
  *out = f;
  return true;
}

// sscanf over a zero-terminated copy of the N bytes at `bytes`, so that it
// never reads past them; the number of fields it converted (0 for none).
template <size_t N, typename... Out>
int scan_copy(const uint8_t* bytes, const char* format, Out*... out) {
  char text[N + 1];
  std::memcpy(text, bytes, N);
  text[N] = '\0';
  const int n = std::sscanf(text, format, out...);
  return n < 0 ? 0 : n;
}

constexpr char kSaveCountTag[4] = {'t', 'h', 's', 'c'};
constexpr size_t kCountAt = kSaveCountOffset + sizeof kSaveCountTag;
constexpr size_t kCountCheckAt = kCountAt + 8;
static_assert(kCountCheckAt + 4 <= kHeaderBlockSize, "the counter fits the filler");

// FNV-1a over the header's first 29 bytes and the count's 8.
uint32_t count_check(const uint8_t block[kHeaderBlockSize], const uint8_t count[8]) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < kSaveCountOffset; ++i) h = (h ^ block[i]) * 16777619u;
  for (size_t i = 0; i < 8; ++i) h = (h ^ count[i]) * 16777619u;
  return h;
}

}  // namespace

void put_save_count(uint8_t block[kHeaderBlockSize], uint64_t count) {
  std::memset(block + kSaveCountOffset, 0, kHeaderBlockSize - kSaveCountOffset);
  if (count == 0 || count > kMaxSaveCount) return;
  std::memcpy(block + kSaveCountOffset, kSaveCountTag, sizeof kSaveCountTag);
  for (size_t i = 0; i < 8; ++i) block[kCountAt + i] = static_cast<uint8_t>(count >> (8 * i));
  const uint32_t check = count_check(block, block + kCountAt);
  for (size_t i = 0; i < 4; ++i) block[kCountCheckAt + i] = static_cast<uint8_t>(check >> (8 * i));
}

uint64_t save_count_of(const uint8_t block[kHeaderBlockSize]) {
  if (std::memcmp(block + kSaveCountOffset, kSaveCountTag, sizeof kSaveCountTag) != 0) return 0;
  for (size_t i = kCountCheckAt + 4; i < kHeaderBlockSize; ++i) {
    if (block[i] != 0) return 0;
  }
  uint64_t count = 0;
  for (size_t i = 0; i < 8; ++i) count |= uint64_t{block[kCountAt + i]} << (8 * i);
  uint32_t check = 0;
  for (size_t i = 0; i < 4; ++i) check |= uint32_t{block[kCountCheckAt + i]} << (8 * i);
  if (check != count_check(block, block + kCountAt)) return 0;
  return count >= 1 && count <= kMaxSaveCount ? count : 0;
}

void format_header_block(const HeaderFields& h, uint8_t out[kHeaderBlockSize]) {
  char text[kHeaderBlockSize] = {};
  std::snprintf(text, sizeof text, kHeaderFormat, static_cast<int>(h.major),
                static_cast<int>(h.minor), static_cast<unsigned>(h.check & 0xFFFF),
                static_cast<unsigned>(h.node_count));
  std::memcpy(out, text, kHeaderBlockSize);
}

void format_version(int32_t major, int32_t minor, char out[kVersionTextSize]) {
  std::snprintf(out, kVersionTextSize, kVersionFormat, static_cast<int>(major),
                static_cast<int>(minor));
}

void format_node_line(const LineFields& l, uint8_t out[kNodeLineSize]) {
  char text[kNodeLineSize] = {};
  if (l.kind >= 0 && l.kind <= 9) {
    format_plain_line(l, text);
  } else {
    std::snprintf(text, sizeof text, kLineFormat, static_cast<unsigned>(l.parent_id),
                  static_cast<unsigned>(l.node_id), static_cast<int>(l.kind),
                  static_cast<unsigned>(l.record_length));
  }
  std::memcpy(out, text, kNodeLineSize);
}

bool has_header_tag(const uint8_t block[kHeaderBlockSize]) {
  return tag_matches(block, "version=");
}

bool has_line_tag(const uint8_t line[kNodeLineSize]) { return tag_matches(line, "item="); }

// sscanf converts straight into the fields; those that do not convert keep
// the values *out had.
static_assert(std::is_same_v<int32_t, int> && std::is_same_v<uint32_t, unsigned>,
              "the fields are the types %d and %x convert to");

int parse_header_block(const uint8_t block[kHeaderBlockSize], HeaderFields* out) {
  return scan_copy<kHeaderBlockSize>(block, kHeaderFormat, &out->major, &out->minor, &out->check,
                                     &out->node_count);
}

int parse_node_line(const uint8_t line[kNodeLineSize], LineFields* out) {
  if (parse_plain_line(line, out)) return 4;
  return scan_copy<kNodeLineSize>(line, kLineFormat, &out->parent_id, &out->node_id, &out->kind,
                                  &out->record_length);
}

}  // namespace th
