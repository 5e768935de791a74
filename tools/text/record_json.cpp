// Record <-> JSON node object; see record_json.h.
#include "text/record_json.h"

#include "text/tool_error.h"

namespace taskhist {
namespace {

// Converts a record to a JSON node and back, driven both ways by the field tables. Going out, a
// string becomes text only if lossless_text accepts its bytes, else hex. Coming in, each value is
// checked for type and range before it is stored, and a misfit ends in refuse with the JSON
// pointer of the place. Members are stored as they are met, so a refused node can leave the record
// partly filled.
Json string_to_json(std::string_view bytes, TextSort sort) {
  std::string text;
  if (lossless_text(bytes, sort, &text)) return Json{{"text", text}};
  return Json{{"hex", to_hex(bytes)}};
}

Json words_to_json(const void* rec, const Field& f) {
  // A single word is a bare number, not an array of one; json_to_words expects the same.
  if (f.words == 1) return Json(field_word(rec, f, 0));
  Json a = Json::array();
  for (uint32_t i = 0; i < f.words; ++i) a.push_back(field_word(rec, f, i));
  return a;
}

[[noreturn]] void refuse(const std::string& place, const std::string& what) {
  fail(kExitData, place + ": " + what);
}

// The bytes a string field's JSON value stands for.
std::string json_to_bytes(const Json& v, const Field& f, const std::string& place) {
  const Json* text = v.is_string() ? &v : nullptr;
  const Json* hex = nullptr;
  if (v.is_object()) {
    // Exactly one member, so text and hex cannot contradict each other. A single member of another
    // name passes here and is refused by the last branch below.
    if (v.size() != 1) refuse(place, "expected {\"text\": ...} or {\"hex\": ...}");
    if (v.contains("text")) text = &v["text"];
    if (v.contains("hex")) hex = &v["hex"];
  }
  std::string bytes;
  if (text != nullptr && text->is_string()) {
    if (!text_to_field(text->get_ref<const std::string&>(), f.sort, &bytes)) {
      refuse(place, f.sort == TextSort::Gbk ? "text has a character that GBK (code page 936) "
                                              "cannot encode; give the bytes as hex"
                                            : "text is not valid UTF-8");
    }
  } else if (hex != nullptr && hex->is_string()) {
    if (!from_hex(hex->get_ref<const std::string&>(), &bytes)) {
      refuse(place, "hex must be an even number of hexadecimal digits");
    }
  } else {
    refuse(place, "expected {\"text\": ...} or {\"hex\": ...}");
  }
  // Counts the encoded bytes, not characters: two Chinese characters in a GBK field count as 4.
  // set_field_bytes does not check the size itself, so this has to come first.
  if (bytes.size() > f.capacity) {
    refuse(place,
           "length " + std::to_string(bytes.size()) + " exceeds " + std::to_string(f.capacity));
  }
  return bytes;
}

uint32_t json_to_word(const Json& v, const std::string& place) {
  // Accepts the library's unsigned integers and signed ones that are not negative; -1, 1.0 and "1"
  // are refused.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    refuse(place, "expected a whole number from 0 to 4294967295");
  }
  uint64_t n = v.get<uint64_t>();
  if (n > 0xffffffffu) refuse(place, "number " + std::to_string(n) + " exceeds 4294967295");
  return static_cast<uint32_t>(n);
}

void json_to_words(const Json& v, const Field& f, const std::string& place, void* rec) {
  if (f.words == 1) return set_field_word(rec, f, 0, json_to_word(v, place));
  // The count must match exactly; a short array is refused, not filled up with zeros.
  if (!v.is_array() || v.size() != f.words) {
    refuse(place, "expected an array of " + std::to_string(f.words) + " numbers");
  }
  for (uint32_t i = 0; i < f.words; ++i) {
    // The index from 0 joins the place, so a bad fourth number of block1 in the root is reported
    // at /root/block1/3.
    set_field_word(rec, f, i, json_to_word(v[i], place + "/" + std::to_string(i)));
  }
}

int32_t json_kind(const Json& node, const std::string& where) {
  if (!node.is_object()) refuse(where, "expected a node object");
  auto it = node.find("kind");
  if (it == node.end()) refuse(where + "/kind", "missing (\"category\" or \"item\")");
  // A value that is not a string compares unequal to both names and reaches the refusal below.
  if (*it == "category") return kCategory;
  if (*it == "item") return kItem;
  refuse(where + "/kind", "expected \"category\" or \"item\"");
}

}  // namespace

std::string pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    // Each input character is replaced once, so an inserted "~" is not escaped again: "a/b~c"
    // becomes "a~1b~0c".
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return display_input_text(out);
}

Json bytes_to_json(std::string_view bytes, TextSort sort) { return string_to_json(bytes, sort); }

Json field_to_json(const void* record, const Field& f) {
  return f.is_string ? string_to_json(field_bytes(record, f), f.sort) : words_to_json(record, f);
}

Json record_to_json(const Record& record) {
  Json node = Json::object();
  node["kind"] = kind_name(record.kind);
  const void* rec = record.data();
  for (const Field& f : record_fields(record.kind)) {
    node[f.name] =
        f.is_string ? string_to_json(field_bytes(rec, f), f.sort) : words_to_json(rec, f);
  }
  return node;
}

void json_to_record(const Json& node, const std::string& where, Record* record, bool* has_uid) {
  // The kind must be known before the loop: data() and find_field depend on it, while "kind" may
  // stand anywhere among the members.
  record->kind = json_kind(node, where);
  // Clears both structures, so a reused record keeps nothing from an earlier node and fields left
  // out stay zero.
  record->category = CategoryInfo{};
  record->item = ItemInfo{};
  *has_uid = false;
  void* rec = record->data();
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    std::string place = where + "/" + pointer_token(key);
    if (key == "kind") continue;
    if (key == "children") {
      // Only the form of "children" is checked; the nodes in it are not converted here.
      if (record->kind != kCategory) refuse(place, "an item has no children");
      if (!it->is_array()) refuse(place, "expected an array of nodes");
      continue;
    }
    const Field* f = find_field(record->kind, key);
    if (f == nullptr) refuse(place, std::string("no such field of a ") + kind_name(record->kind));
    if (f->is_string)
      set_field_bytes(rec, *f, json_to_bytes(*it, *f, place));
    else
      json_to_words(*it, *f, place, rec);
    // Reached only after the value was accepted; an empty uid counts as given too.
    if (key == "uid") *has_uid = true;
  }
}

}  // namespace taskhist
