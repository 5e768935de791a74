// The fuzz case of the tool's text forms, shared by the fuzz target
// th_fuzz_tool_text and the tests of the tool's objects: the bytes of one
// field, of either sort, through every display form (--text auto, gbk,
// utf8, hex) and the lossless form, and the GBK and UTF-8 conversions.
//
// What must hold: no display form holds a control character (C0, DEL, C1)
// or anything but valid UTF-8; each reads back to the field's bytes (an
// escape \xNN is a byte, every other character is encoded as the field was
// read); the lossless form, where it is text, imports back to the same
// bytes; text that converts to GBK converts back to itself.
#ifndef TASKHISTORY_FUZZ_TOOL_TEXT_CASE_H
#define TASKHISTORY_FUZZ_TOOL_TEXT_CASE_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/textconv.h"
#include "text/text_form.h"

namespace fuzzing {

// Length of the well-formed UTF-8 character at s[i], 0 when there is none.
inline size_t utf8_length_at(std::string_view s, size_t i) {
  size_t n = 1;
  while (n <= 4 && i + n <= s.size() && !taskhist::is_valid_utf8(s.substr(i, n))) ++n;
  return n <= 4 && i + n <= s.size() ? n : 0;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a display form back into the field's bytes, with its characters
// encoded as GBK (`gbk`) or kept as UTF-8. False when the text holds a
// control character, is not UTF-8, or has a character the encoding lacks.
inline bool read_display_form(std::string_view shown, bool gbk, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < shown.size();) {
    if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x' &&
        hex_digit(shown[i + 2]) >= 0 && hex_digit(shown[i + 3]) >= 0) {
      bytes->push_back(static_cast<char>(hex_digit(shown[i + 2]) * 16 + hex_digit(shown[i + 3])));
      i += 4;
      continue;
    }
    const size_t n = utf8_length_at(shown, i);
    if (n == 0) return false;
    const std::string_view ch = shown.substr(i, n);
    const auto c0 = static_cast<uint8_t>(ch[0]);
    if (n == 1 && (c0 < 0x20 || c0 == 0x7f)) return false;
    if (n == 2 && c0 == 0xc2 && static_cast<uint8_t>(ch[1]) < 0xa0) return false;
    std::string encoded(ch);
    if (gbk && n > 1 && !taskhist::utf8_to_gbk(ch, &encoded)) return false;
    bytes->append(encoded);
    i += n;
  }
  return true;
}

// The display form of `bytes` read as `choice`.
inline std::string shown_as(taskhist::TextChoice choice, std::string_view bytes,
                            taskhist::TextSort sort) {
  taskhist::choose_text_reading(choice);
  std::string s = taskhist::display_text(bytes, sort);
  taskhist::choose_text_reading(taskhist::TextChoice::kAuto);
  return s;
}

// Checks one field's bytes of one sort; false with *error on a failure.
inline bool check_text_forms(std::string_view bytes, taskhist::TextSort sort, std::string* error) {
  using taskhist::TextChoice;
  const std::string gbk_form = shown_as(TextChoice::kGbk, bytes, sort);
  const std::string utf8_form = shown_as(TextChoice::kUtf8, bytes, sort);
  const std::string auto_form = shown_as(TextChoice::kAuto, bytes, sort);
  std::string back;
  if (!read_display_form(gbk_form, true, &back) || back != bytes) {
    return (*error = "the GBK display form does not read back: " + taskhist::to_hex(gbk_form)),
           false;
  }
  if (!read_display_form(utf8_form, false, &back) || back != bytes) {
    return (*error = "the UTF-8 display form does not read back: " + taskhist::to_hex(utf8_form)),
           false;
  }
  if (auto_form != gbk_form && auto_form != utf8_form) {
    return (*error = "the auto display form is neither reading"), false;
  }
  if (!taskhist::from_hex(shown_as(TextChoice::kHex, bytes, sort), &back) || back != bytes) {
    return (*error = "the hex display form does not read back"), false;
  }
  std::string text, field;
  if (taskhist::lossless_text(bytes, sort, &text) &&
      (!taskhist::text_to_field(text, sort, &field) || field != bytes)) {
    return (*error = "the lossless text does not import back"), false;
  }
  std::string gbk, utf8;
  if (taskhist::utf8_to_gbk(bytes, &gbk) && (!taskhist::gbk_to_utf8(gbk, &utf8) || utf8 != bytes)) {
    return (*error = "UTF-8 text converted to GBK does not convert back"), false;
  }
  return true;
}

// The fuzz input: the field's bytes, checked as either sort.
inline bool run_tool_text_case(const uint8_t* data, size_t size, std::string* error) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  return check_text_forms(bytes, taskhist::TextSort::Gbk, error) &&
         check_text_forms(bytes, taskhist::TextSort::EightBit, error);
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_TOOL_TEXT_CASE_H
