// JSON as text without control characters; see json_text.h.
#include "text/json_text.h"

namespace taskhist {

std::string json_text(const Json& value) {
  std::string s = value.dump();
  // dump gives valid UTF-8, and outside strings only ASCII: DEL is a byte
  // of its own, and a C1 control is C2 80 to C2 9F.
  size_t i = 0;
  while (i < s.size() && s[i] != '\x7f' && s[i] != '\xc2') ++i;
  if (i == s.size()) return s;
  static const char kHex[] = "0123456789abcdef";
  std::string t = s.substr(0, i);
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x7f) {
      t += "\\u007f";
    } else if (c == 0xc2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80) {
      unsigned char d = static_cast<unsigned char>(s[++i]);
      t += "\\u00";
      t += kHex[d >> 4];
      t += kHex[d & 15];
    } else {
      t += s[i];
    }
  }
  return t;
}

}  // namespace taskhist
