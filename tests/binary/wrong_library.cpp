// A library built the wrong way on purpose, to show that the checks of
// this folder catch it: it exports a name that does not belong, lacks the
// others, is decorated on Windows (dllexport of a stdcall function without
// --kill-at), carries no version resource, and takes its C++ runtime from
// DLLs.
#include <stdexcept>

#if defined(_WIN32)
#define WRONG_EXPORT __declspec(dllexport)
#define WRONG_CALL __stdcall
#else
#define WRONG_EXPORT __attribute__((visibility("default")))
#define WRONG_CALL
#endif

extern "C" WRONG_EXPORT int WRONG_CALL init(const char* path, unsigned length) {
  if (path == nullptr) throw std::invalid_argument("no path");
  return static_cast<int>(length);
}

extern "C" WRONG_EXPORT int wrong_extra_export() { return 1; }
