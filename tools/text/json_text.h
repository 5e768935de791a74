// JSON as text for output: nlohmann's dump, which escapes only the
// characters below U+0020, with DEL and the C1 controls (U+0080 to
// U+009F, among them the 8-bit CSI) escaped as well (\u007f, \u0080 ...),
// so that no control character reaches a terminal; a JSON reader gives
// back the same text.
#ifndef TASKHIST_JSON_TEXT_H
#define TASKHIST_JSON_TEXT_H

#include <string>

#include "text/record_json.h"

namespace taskhist {

std::string json_text(const Json& value);

}  // namespace taskhist

#endif  // TASKHIST_JSON_TEXT_H
