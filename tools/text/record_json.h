// The lossless JSON form of one record, used by export and import.
//
// A node is a JSON object: "kind" ("category" or "item"), then every field
// of its record in packed order under the field's own name, then, for a
// category, "children": an array of nodes in child order.
//   string field: {"text": "..."} when the bytes are text by the rule of
//                 text_form.h (GBK for "name", UTF-8 for the others), else
//                 {"hex": "..."} with two hex digits per byte;
//   flag, value1..value3: a number 0..4294967295;
//   block1, block2: an array of 7 or 15 such numbers.
// On import a plain JSON string is accepted as {"text": ...}, and a field
// that is left out is empty (string), 0 (number) or all zeros (block).
#ifndef TASKHIST_RECORD_JSON_H
#define TASKHIST_RECORD_JSON_H

#include <string>

#include <nlohmann/json.hpp>

#include "text/record_fields.h"

namespace taskhist {

using Json = nlohmann::ordered_json;

// The document that export writes and import reads:
// {"format": kExportFormat, "version": kExportVersion, "root": NODE}.
inline constexpr const char* kExportFormat = "taskhist-export";
inline constexpr int kExportVersion = 1;

// A string field's bytes in the lossless form: {"text": ...} or {"hex": ...}.
Json bytes_to_json(std::string_view bytes, TextSort sort);

// The value of one field of a fixed record in the lossless form.
Json field_to_json(const void* record, const Field& f);

// The node object of a record, without "children".
Json record_to_json(const Record& record);

// Fills *record from a node object. `where` is the node's JSON pointer
// (e.g. "/root/children/2", or "" for messages relative to the node); on
// a node that does not fit the record's limits throws ToolError(kExitData)
// with a message that begins with the failing place, e.g.
// "/root/children/2/text3: length 9000 exceeds 8192".
// *has_uid tells whether the object gave a "uid".
void json_to_record(const Json& node, const std::string& where, Record* record, bool* has_uid);

// A member name as a token of a JSON pointer in a message: "~" as "~0",
// "/" as "~1", then in the display form of input text (text_form.h), so
// that no control character of the document reaches the terminal.
std::string pointer_token(const std::string& key);

}  // namespace taskhist

#endif  // TASKHIST_RECORD_JSON_H
