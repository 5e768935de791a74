// Display and lossless forms of record fields; see text_form.h.
#include "text/text_form.h"

#include <algorithm>
#include <cstdio>

#include "platform/textconv.h"

namespace taskhist {
namespace {

TextChoice g_choice = TextChoice::kAuto;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || c > 0xf4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
  }
  if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
  if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
  if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
  if (c == 0xf4 && b(1) >= 0x90) return 0;  // above U+10FFFF
  return n;
}

void append_escape(std::string* out, uint8_t byte) {
  static const char kDigits[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(kDigits[byte >> 4]);
  out->push_back(kDigits[byte & 15]);
}

bool is_control(uint8_t c) { return c < 0x20 || c == 0x7f; }

// True when the UTF-8 character `ch` is a control character: C0 (0x00 to
// 0x1f), DEL, or C1 (U+0080 to U+009F, C2 80 to C2 9F), which some
// terminals take as the start of an escape sequence.
bool is_control_character(std::string_view ch) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(ch[k]); };
  if (ch.size() == 1) return is_control(b(0));
  return ch.size() == 2 && b(0) == 0xc2 && b(1) < 0xa0;
}

// Appends one character, decoded from the field's bytes `source` to the
// UTF-8 text `ch`: as an escape of each of its bytes when it is a control
// character, or a backslash that would read as the start of an escape
// (`next`: the field's byte after it), else as its text.
void append_shown(std::string* out, std::string_view source, std::string_view ch, char next) {
  if (is_control_character(ch) || (ch == "\\" && next == 'x')) {
    for (char c : source) append_escape(out, static_cast<uint8_t>(c));
    return;
  }
  out->append(ch);
}

std::string display_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      append_escape(&out, static_cast<uint8_t>(s[i++]));
      continue;
    }
    std::string_view ch = s.substr(i, n);
    append_shown(&out, ch, ch, i + n < s.size() ? s[i + n] : '\0');
    i += n;
  }
  return out;
}

// True when `bytes` (one or two bytes of a GBK field) read as exactly one
// character, whose UTF-8 text *utf8 receives, and that character encodes
// back to the same bytes: a pair such as 80 0a, which decodes as two
// characters (the euro sign and a line feed), is no character of its own.
bool one_gbk_character(std::string_view bytes, std::string* utf8) {
  std::string back;
  return gbk_to_utf8(bytes, utf8) && !utf8->empty() && utf8_sequence(*utf8, 0) == utf8->size() &&
         utf8_to_gbk(*utf8, &back) && back == bytes;
}

// Decodes the GBK character at s[i] (one byte, or two when the pair is
// one character); returns its length, 0 when undecodable.
size_t gbk_character(std::string_view s, size_t i, std::string* utf8) {
  if (static_cast<uint8_t>(s[i]) < 0x80) {
    utf8->assign(1, s[i]);
    return 1;
  }
  if (i + 1 < s.size() && one_gbk_character(s.substr(i, 2), utf8)) return 2;
  if (one_gbk_character(s.substr(i, 1), utf8)) return 1;
  return 0;
}

std::string display_gbk(std::string_view s) {
  std::string out;
  std::string ch;
  for (size_t i = 0; i < s.size();) {
    size_t n = gbk_character(s, i, &ch);
    if (n == 0) {
      append_escape(&out, static_cast<uint8_t>(s[i++]));
      continue;
    }
    append_shown(&out, s.substr(i, n), ch, i + n < s.size() ? s[i + n] : '\0');
    i += n;
  }
  return out;
}

constexpr int kNotHexDigit = -1;

// The value of a hex digit in either case, or kNotHexDigit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return kNotHexDigit;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TextChoice text_choice_named(const std::string& name) {
  if (name == "gbk") return TextChoice::kGbk;
  if (name == "utf8") return TextChoice::kUtf8;
  if (name == "hex") return TextChoice::kHex;
  return TextChoice::kAuto;
}

void choose_text_reading(TextChoice choice) { g_choice = choice; }

std::string display_text(std::string_view bytes, TextSort sort) {
  switch (g_choice) {
    case TextChoice::kHex: return to_hex(bytes);
    case TextChoice::kGbk: return display_gbk(bytes);
    case TextChoice::kUtf8: return display_utf8(bytes);
    case TextChoice::kAuto: break;
  }
  // ASCII reads alike both ways; an 8-bit field that is UTF-8 needs no
  // conversion to be judged.
  bool clean_utf8 = is_valid_utf8(bytes);
  bool ascii = std::all_of(bytes.begin(), bytes.end(),
                           [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  if (ascii || (clean_utf8 && sort == TextSort::EightBit)) return display_utf8(bytes);
  std::string utf8;
  bool clean_gbk = gbk_to_utf8(bytes, &utf8);
  bool as_gbk = sort == TextSort::Gbk ? clean_gbk || !clean_utf8 : clean_gbk;
  return as_gbk ? display_gbk(bytes) : display_utf8(bytes);
}

std::string display_file_name(std::string_view bytes) { return display_utf8(bytes); }

std::string display_input_text(std::string_view text) { return display_utf8(text); }

bool lossless_text(std::string_view bytes, TextSort sort, std::string* utf8) {
  if (sort == TextSort::EightBit) {
    if (!is_valid_utf8(bytes)) return false;
    utf8->assign(bytes);
    return true;
  }
  std::string back;
  return gbk_to_utf8(bytes, utf8) && is_valid_utf8(*utf8) && utf8_to_gbk(*utf8, &back) &&
         back == bytes;
}

bool text_to_field(std::string_view utf8, TextSort sort, std::string* bytes) {
  if (!is_valid_utf8(utf8)) return false;
  if (sort == TextSort::EightBit) {
    bytes->assign(utf8);
    return true;
  }
  return utf8_to_gbk(utf8, bytes);
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

std::string to_hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

bool from_hex(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]);
    int lo = hex_value(hex[i + 1]);
    if (hi == kNotHexDigit || lo == kNotHexDigit) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace taskhist
