// The text of a JSON value as taskhist writes it: nlohmann's dump, which
// escapes only the characters below U+0020, with DEL and the C1 controls
// (U+0080 to U+009F, among them the 8-bit CSI that terminals obey) escaped
// too, as \u007f and \u0080 to \u009f. The document means the same to any
// JSON reader (import reads it back to the same bytes), and no control
// character reaches a terminal that shows it.
#ifndef TASKHIST_JSON_TEXT_H
#define TASKHIST_JSON_TEXT_H

#include <string>

#include "text/record_json.h"

namespace taskhist {

// dump(indent) of `value`, with DEL and C1 escaped as above.
std::string json_text(const Json& value, int indent = -1);

// The same escapes over text that dump wrote (valid UTF-8).
std::string escape_json_controls(const std::string& dumped);

}  // namespace taskhist

#endif  // TASKHIST_JSON_TEXT_H
