// Text conversion with iconv (glibc or libiconv), for every system but
// Windows. "CP936" is the name of code page 936 in glibc and in libiconv.
#include "platform/textconv.h"

#include <iconv.h>
#include <cerrno>

namespace taskhist {
namespace {

// Owns one iconv descriptor for the lifetime of a conversion.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; false on any sequence iconv rejects.
  bool run(std::string_view in, std::string* out) {
    out->clear();
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[1024];
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof buf;
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      out->append(buf, static_cast<size_t>(dst - buf));
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
      if (r != static_cast<size_t>(-1) && r != 0) return false;  // irreversible substitution
    }
    return finish(out);
  }

 private:
  bool finish(std::string* out) {
    char buf[64];
    char* dst = buf;
    size_t room = sizeof buf;
    if (iconv(cd_, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return false;
    out->append(buf, static_cast<size_t>(dst - buf));
    return true;
  }

  iconv_t cd_;
};

bool convert(const char* to, const char* from, std::string_view in, std::string* out) {
  Converter c(to, from);
  return c.ok() && c.run(in, out);
}

}  // namespace

// glibc maps no private-use character to code page 936; other iconv
// implementations (GNU libiconv) map the user-defined areas there, which the
// checks turn away.
bool gbk_to_utf8(std::string_view gbk, std::string* utf8) {
  return convert("UTF-8", "CP936", gbk, utf8) && !holds_private_use(*utf8);
}

bool utf8_to_gbk(std::string_view utf8, std::string* gbk) {
  return !holds_private_use(utf8) && convert("CP936", "UTF-8", utf8, gbk);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_binary_stdio() {}

}  // namespace taskhist
