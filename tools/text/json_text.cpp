// JSON text without DEL or C1 controls; see json_text.h.
#include "text/json_text.h"

namespace taskhist {

std::string escape_json_controls(const std::string& dumped) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < dumped.size(); ++i) {
    const auto c = static_cast<uint8_t>(dumped[i]);
    // In valid UTF-8, U+0080 to U+009F are C2 80 to C2 9F; a C2 byte is
    // always the lead byte of a character, never a continuation.
    const bool del = c == 0x7f;
    const bool c1 = c == 0xc2 && i + 1 < dumped.size() &&
                    static_cast<uint8_t>(dumped[i + 1]) >= 0x80 &&
                    static_cast<uint8_t>(dumped[i + 1]) < 0xa0;
    if (!del && !c1) continue;
    const uint8_t code = del ? 0x7f : static_cast<uint8_t>(dumped[i + 1]);
    out.append(dumped, done, i - done);
    out += "\\u00";
    out.push_back(kDigits[code >> 4]);
    out.push_back(kDigits[code & 15]);
    if (c1) ++i;
    done = i + 1;
  }
  if (done == 0) return dumped;
  out.append(dumped, done, std::string::npos);
  return out;
}

std::string json_text(const Json& value, int indent) {
  return escape_json_controls(value.dump(indent));
}

}  // namespace taskhist
