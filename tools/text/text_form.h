// How taskhist shows and exports the bytes of record fields.
//
// Fields come in two sorts: the category display name is GBK text (code
// page 936); every other string field (uid, path, key, the item texts and
// codes) is 8-bit text, shown as UTF-8 where it is valid UTF-8 (ASCII
// included).
//
// Display form (show, find, check, CSV): valid text as UTF-8 (which sort a
// field is read as follows the TextChoice below); every byte
// that cannot be decoded, and every byte of a control character (0x00-0x1f,
// 0x7f, and U+0080 to U+009F), as the escape \xNN (two lowercase hex
// digits). A GBK pair counts as one character only when it decodes to
// exactly one character that encodes back to the same two bytes (80 0a is
// the euro sign followed by an escaped line feed). A backslash that the value
// itself holds before an "x" is written \x5c, so that "\x" in the output
// always starts an escape; other backslashes stay as they are. No byte is
// ever dropped or silently replaced: reading the escapes back and encoding
// every other character as the field's sort was read gives the field's
// bytes.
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

// How the display form reads a field's bytes (--text): kAuto per field, as
// its own sort when the bytes decode cleanly that way, else as the other
// sort when they decode cleanly that way, else as its own sort with
// escapes; kGbk and kUtf8 every field alike; kHex every field as hex
// digits. Fields of the category display name are GBK by their sort,
// every other field UTF-8.
enum class TextChoice { kAuto, kGbk, kUtf8, kHex };

// The choice for "auto", "gbk", "utf8" or "hex" (anything else: kAuto).
TextChoice text_choice_named(const std::string& name);

// Sets the choice that display_text follows from now on (kAuto at start).
void choose_text_reading(TextChoice choice);

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view s);

// The display form of a field's bytes (see above), read as the chosen
// TextChoice says.
std::string display_text(std::string_view bytes, TextSort sort);

// The display form of a file name (UTF-8 with escapes), whatever the
// TextChoice.
std::string display_file_name(std::string_view bytes);

// The same form for any other text taken from the input into a message
// (a JSON member name, the JSON reader's own message): never a control
// character, whatever the text holds.
std::string display_input_text(std::string_view text);

// The lossless UTF-8 text of a field: true with *utf8 set when the field is
// text by the rule above, false when it must be exported as hex.
bool lossless_text(std::string_view bytes, TextSort sort, std::string* utf8);

// The field's bytes for a UTF-8 text given on import: true with *bytes set,
// false when the text is not valid UTF-8 or (GBK field) has a character
// that code page 936 cannot encode.
bool text_to_field(std::string_view utf8, TextSort sort, std::string* bytes);

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);

// Eight lowercase hexadecimal digits, as node lines write ids.
std::string hex8(uint32_t v);

// Parses hexadecimal digits (either case, even count); false on anything
// else.
bool from_hex(std::string_view hex, std::string* bytes);

}  // namespace taskhist

#endif  // TASKHIST_TEXT_FORM_H
