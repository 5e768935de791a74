// Prints how taskhist's text conversion treats every single byte and every
// GBK pair (lead 81 to fe, trail 40 to 7e or 80 to fe), and every character
// of the Basic Multilingual Plane but the surrogates, one line each:
//   d <GBK bytes> <UTF-8 bytes, or - when they do not decode>
//   e <code point> <GBK bytes, or - when it has none>
// The same output on every system is what the tests ask of it.
#include <cstdio>
#include <string>

#include "platform/textconv.h"

namespace {

void put_hex(const std::string& s) {
  for (unsigned char c : s) std::printf("%02x", c);
}

void decode_line(const std::string& gbk) {
  std::string utf8;
  std::printf("d ");
  put_hex(gbk);
  std::printf(" ");
  if (taskhist::gbk_to_utf8(gbk, &utf8)) {
    put_hex(utf8);
  } else {
    std::printf("-");
  }
  std::printf("\n");
}

std::string utf8_of(unsigned cp) {
  std::string u;
  if (cp < 0x80) {
    u += static_cast<char>(cp);
  } else if (cp < 0x800) {
    u += static_cast<char>(0xC0 | (cp >> 6));
    u += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    u += static_cast<char>(0xE0 | (cp >> 12));
    u += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    u += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return u;
}

}  // namespace

int main() {
  taskhist::use_binary_stdio();
  for (int a = 0; a < 0x100; ++a) decode_line(std::string(1, static_cast<char>(a)));
  for (int a = 0x81; a <= 0xFE; ++a) {
    for (int b = 0x40; b <= 0xFE; ++b) {
      if (b != 0x7F) decode_line({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  for (unsigned cp = 0; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string gbk;
    std::printf("e %04x ", cp);
    if (taskhist::utf8_to_gbk(utf8_of(cp), &gbk)) {
      put_hex(gbk);
    } else {
      std::printf("-");
    }
    std::printf("\n");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
