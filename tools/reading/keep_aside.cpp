// Keeping a history's files aside before a new pair takes their place;
// see keep_aside.h.
#include "reading/keep_aside.h"

#include <cstdio>

#include "platform/sys.h"
#include "reading/history.h"
#include "reading/input_file.h"
#include "reading/library.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// The length and the header block of a file; false when it cannot be
// read (a file that cannot be read is kept like any other).
bool head_of(const std::string& path, uint64_t* length, std::string* head) {
  std::string why;
  std::FILE* f = open_for_reading(path, &why);
  if (f == nullptr) return false;
  head->assign(th::kHeaderBlockSize, '\0');
  const bool ok = file_length(f, length);
  head->resize(std::fread(&(*head)[0], 1, head->size(), f));
  std::fclose(f);
  return ok;
}

bool holds_bytes(const std::string& path) {
  uint64_t length = 0;
  std::string head;
  return path_kind(path) == PathKind::kFile && (!head_of(path, &length, &head) || length > 0);
}

// The copy holds what the main file does not: it is kept unless it has
// the main file's length and header block.
bool copy_differs(const std::string& main, const std::string& copy) {
  uint64_t a = 0, b = 0;
  std::string ha, hb;
  if (!holds_bytes(main)) return true;
  return !head_of(main, &a, &ha) || !head_of(copy, &b, &hb) || a != b || ha != hb;
}

void move_or_fail(const std::string& from, const std::string& to) {
  std::string why;
  if (!replace_history_file(from, to, &why)) {
    fail(kExitUsage, from + ": cannot be renamed to " + to + ": " + why + "; nothing was replaced");
  }
}

}  // namespace

std::string keep_aside(const std::string& target) {
  const std::vector<std::string> names = th::kept_file_names(target);
  // The oldest is dropped when every name is taken, as a save drops it.
  if (path_kind(names.back()) != PathKind::kMissing && !remove_file(names.back())) {
    fail(kExitUsage, names.back() + ": cannot be removed to make room: " + last_error_text() +
                         "; nothing was replaced");
  }
  for (size_t k = names.size() - 1; k > 0; --k) {
    if (path_kind(names[k - 1]) != PathKind::kMissing) move_or_fail(names[k - 1], names[k]);
  }
  if (!link_history_file(target, names.front())) move_or_fail(target, names.front());
  return names.front();
}

std::vector<KeptAside> replace_history_pair(const std::string& file, const std::string& staged_main,
                                            const std::string& staged_copy) {
  const std::string copy = file + ".bak";
  const std::string main_target = resolved_history_path(file);
  const std::string copy_target = resolved_history_path(copy);
  std::vector<KeptAside> kept;
  const bool keep_main = holds_bytes(main_target);
  const bool keep_copy = holds_bytes(copy_target) && copy_differs(main_target, copy_target);
  if (keep_main) kept.push_back({file, keep_aside(main_target)});
  if (keep_copy && copy_target != main_target) kept.push_back({copy, keep_aside(copy_target)});
  std::string why;
  if (!replace_history_file(staged_main, main_target, &why)) {
    fail(kExitUsage,
         staged_main + ": cannot be renamed to " + main_target + ": " + why +
             (keep_main ? "; the history it was to replace is kept as " + kept.front().as
                        : std::string()));
  }
  if (!replace_history_file(staged_copy, copy_target, &why)) {
    fail(kExitUsage, staged_copy + ": cannot be renamed to " + copy_target + ": " + why + "; " +
                         file + " was replaced, its copy was not");
  }
  return kept;
}

}  // namespace taskhist
