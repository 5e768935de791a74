// How taskhist shows and exports the bytes of record fields.
//
// Fields come in two sorts: the category display name is GBK text (code
// page 936); every other string field (uid, path, key, the item texts and
// codes) is 8-bit text, shown as UTF-8 where it is valid UTF-8 (ASCII
// included).
//
// Display form (show, find, check, CSV): valid text as UTF-8; every byte
// that cannot be decoded, and every control character (0x00-0x1f, 0x7f), as
// the escape \xNN (two lowercase hex digits). A backslash that the value
// itself holds before an "x" is written \x5c, so that "\x" in the output
// always starts an escape; other backslashes stay as they are. No byte is
// ever dropped or silently replaced.
//
// Lossless form (export, import): a field is "text" when its bytes convert
// to UTF-8 and back to exactly the same bytes (for a GBK field: code page
// 936 to UTF-8 and back; for an 8-bit field: the bytes are valid UTF-8),
// and "hex" otherwise.
#ifndef TASKHIST_TEXT_FORM_H
#define TASKHIST_TEXT_FORM_H

#include <cstdint>
#include <string>
#include <string_view>

namespace taskhist {

enum class TextSort { Gbk, EightBit };

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view s);

// The display form of a field's bytes (see above).
std::string display_text(std::string_view bytes, TextSort sort);

// The lossless UTF-8 text of a field: true with *utf8 set when the field is
// text by the rule above, false when it must be exported as hex.
bool lossless_text(std::string_view bytes, TextSort sort, std::string* utf8);

// The field's bytes for a UTF-8 text given on import: true with *bytes set,
// false when the text is not valid UTF-8 or (GBK field) has a character
// that code page 936 cannot encode.
bool text_to_field(std::string_view utf8, TextSort sort, std::string* bytes);

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);

// Parses hexadecimal digits (either case, even count); false on anything
// else.
bool from_hex(std::string_view hex, std::string* bytes);

}  // namespace taskhist

#endif  // TASKHIST_TEXT_FORM_H
