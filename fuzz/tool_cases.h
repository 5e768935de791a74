// The fuzz cases of the tool's inputs that run its commands in this
// process (through commands.h): import of a JSON document, check and
// recover of a damaged file, upgrade of an older format. Each gives true
// when every expectation held, else false with *error. A command that
// refuses its input must do so with the tool's own error (ToolError);
// anything else it throws escapes to the fuzzer as a crash.
#ifndef TASKHISTORY_FUZZ_TOOL_CASES_H
#define TASKHISTORY_FUZZ_TOOL_CASES_H

#include <cstdint>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "commands/shown.h"
#include "reading/rescue.h"
#include "reading/tree_walk.h"
#include "text/record_json.h"
#include "text/tool_error.h"
#include "tool_sandbox.h"

namespace fuzzing {

inline bool disagree(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// A file of the sandbox as a scan that keeps its records.
inline taskhist::FileScan scan_of(const std::string& name) {
  return taskhist::scan_file(ToolSandbox::get().path(name), true);
}

// The node objects of an export document in pre-order, without
// "children", with an explicit stack.
inline std::vector<taskhist::Json> nodes_of(const taskhist::Json& doc) {
  std::vector<taskhist::Json> nodes;
  std::vector<const taskhist::Json*> stack{&doc["root"]};
  while (!stack.empty()) {
    const taskhist::Json* n = stack.back();
    stack.pop_back();
    taskhist::Json own = *n;
    if (own.is_object()) own.erase("children");
    nodes.push_back(own);
    auto kids = n->is_object() ? n->find("children") : n->end();
    if (kids != n->end() && kids->is_array()) {
      for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.push_back(&*it);
    }
  }
  return nodes;
}

// The record of a node object as JSON again, its uid left out unless the
// object gave one.
inline taskhist::Json record_of(const taskhist::Json& node, bool* has_uid) {
  taskhist::Record r;
  taskhist::json_to_record(node, "", &r, has_uid);
  taskhist::Json j = taskhist::record_to_json(r);
  if (!*has_uid) j.erase("uid");
  return j;
}

// Both files of a history load whole, in the current format, with the
// same records.
inline bool loads_whole(const std::string& name, std::string* error) {
  taskhist::FileScan a = scan_of(name), b = scan_of(name + ".bak");
  if (!a.loaded_whole() || !b.loaded_whole() || !a.pass.check_ok || !b.pass.check_ok) {
    return disagree(error, name + ": a file written does not load whole");
  }
  if (!a.current_version() || !b.current_version()) return disagree(error, name + ": not 02.05");
  if (a.blocks.size() != b.blocks.size()) return disagree(error, name + ": the copy differs");
  for (size_t i = 0; i < a.blocks.size(); ++i) {
    if (a.blocks[i].record != b.blocks[i].record ||
        a.blocks[i].line.kind != b.blocks[i].line.kind) {
      return disagree(error, name + ": the copy differs at block " + std::to_string(i));
    }
  }
  return true;
}

// The lowest free descriptor: a descriptor a command left open raises it.
inline int lowest_free_descriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) close(fd);
  return fd;
}

// import: a refused document raises ToolError, writes no file and leaves
// no descriptor open; an imported tree loads from both files, its export
// holds the document's nodes one by one, and importing the export gives
// the same export.
inline bool run_import_case(const uint8_t* data, size_t size, std::string* error) {
  ToolSandbox::Capture capture;
  ToolSandbox& box = ToolSandbox::get();
  box.clear();
  const std::string doc(reinterpret_cast<const char*>(data), size);
  box.write("in.json", doc);
  const int free_descriptor = lowest_free_descriptor();
  try {
    taskhist::run_import(box.path("in.json"), box.path("a.dat"), false);
  } catch (const taskhist::ToolError&) {
    box.take_output();
    if (box.exists("a.dat") || box.exists("a.dat.bak")) {
      return disagree(error, "a refused import wrote a file");
    }
    if (lowest_free_descriptor() != free_descriptor) {
      return disagree(error, "a refused import left a descriptor open");
    }
    return true;
  }
  box.take_output();
  if (!loads_whole("a.dat", error)) return false;
  taskhist::run_export_json(box.path("a.dat"), "");
  const std::string first = box.take_output();
  box.write("first.json", first);
  taskhist::run_import(box.path("first.json"), box.path("b.dat"), false);
  box.take_output();
  taskhist::run_export_json(box.path("b.dat"), "");
  if (box.take_output() != first) return disagree(error, "re-importing the export changed it");
  const std::vector<taskhist::Json> given = nodes_of(taskhist::Json::parse(doc));
  const std::vector<taskhist::Json> exported = nodes_of(taskhist::Json::parse(first));
  if (given.size() != exported.size()) {
    return disagree(error, "the export has " + std::to_string(exported.size()) +
                               " nodes, the document " + std::to_string(given.size()));
  }
  for (size_t i = 0; i < given.size(); ++i) {
    bool has_uid = false, exported_uid = false;
    taskhist::Json want = record_of(given[i], &has_uid);
    taskhist::Json got = record_of(exported[i], &exported_uid);
    if (!has_uid) got.erase("uid");
    if (want != got) {
      return disagree(error, "node " + std::to_string(i) + " differs: " + got.dump());
    }
  }
  return true;
}

// The lines of `text` that begin with `prefix`, without it.
inline std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line.substr(prefix.size()));
    at = end + 1;
  }
  return found;
}

// The input of the file cases: a flag byte (bit 0: the copy is a copy of
// the file, else there is none) and the file's bytes.
inline void write_history_input(const uint8_t* data, size_t size) {
  ToolSandbox& box = ToolSandbox::get();
  box.clear();
  const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  box.write("d.dat", file);
  if ((data[0] & 1) != 0) box.write("d.dat.bak", file);
}

// The blocks a save of the loaded tree writes, in the order it writes
// them: attached blocks whose parent is saved and is a category, in
// pre-order of the tree that loading builds (a child stands after its
// parent's earlier children, wherever it stood in the file).
inline std::vector<size_t> saved_blocks(const taskhist::FileScan& s) {
  std::vector<std::vector<size_t>> children(s.blocks.size());
  std::vector<size_t> roots;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    const taskhist::ScannedBlock& b = s.blocks[i];
    if (!b.attached) continue;
    if (b.parent_block == taskhist::ScannedBlock::kNoParentBlock) {
      roots.push_back(i);
    } else {
      children[static_cast<size_t>(b.parent_block)].push_back(i);
    }
  }
  std::vector<size_t> order;
  std::vector<size_t> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    order.push_back(i);
    if (s.blocks[i].line.kind != 0) continue;  // an item's children are never saved
    stack.insert(stack.end(), children[i].rbegin(), children[i].rend());
  }
  return order;
}

// `after` (a file a save wrote) holds the tree that loading `before`
// builds: the same nodes in the order a save writes them, kinds as a
// save writes them (0 a category, anything else 1), the same shape, the
// records as loading leaves them.
inline bool holds_loaded_tree(const taskhist::FileScan& before, const taskhist::FileScan& after,
                              const std::string& what, std::string* error) {
  const std::vector<size_t> kept = saved_blocks(before);
  if (kept.size() != after.blocks.size()) return disagree(error, what + " changed the tree's size");
  std::vector<int64_t> new_index(before.blocks.size(), -1);
  for (size_t i = 0; i < kept.size(); ++i) new_index[kept[i]] = static_cast<int64_t>(i);
  for (size_t i = 0; i < kept.size(); ++i) {
    const taskhist::ScannedBlock &a = before.blocks[kept[i]], &b = after.blocks[i];
    const int64_t parent = a.parent_block < 0 ? -1 : new_index[static_cast<size_t>(a.parent_block)];
    if ((a.line.kind != 0) != (b.line.kind != 0) || parent != b.parent_block ||
        taskhist::converted_record(before.major(), before.minor(), a.line.kind, a.record) !=
            b.record) {
      return disagree(
          error, what + " changed block " + std::to_string(kept[i]) + " (kind " +
                     std::to_string(a.line.kind) + "/" + std::to_string(b.line.kind) + ", parent " +
                     std::to_string(parent) + "/" + std::to_string(b.parent_block) + ", record " +
                     std::to_string(a.record.size()) + "/" + std::to_string(b.record.size()) + ")");
    }
  }
  return true;
}

// check in text and --json agree, file by file; recover's output loads
// whole with one node per rescued block (and the root and "recovered"
// where they were made); a file check calls sound recovers unchanged.
inline bool run_check_case(const uint8_t* data, size_t size, std::string* error) {
  ToolSandbox::Capture capture;
  if (size < 1) return true;
  write_history_input(data, size);
  ToolSandbox& box = ToolSandbox::get();
  const int text_code = taskhist::run_check(box.path("d.dat"), false);
  const std::string text = box.take_output();
  const int json_code = taskhist::run_check(box.path("d.dat"), true);
  const taskhist::Json report = taskhist::Json::parse(box.take_output());
  if (text_code != json_code) return disagree(error, "check's text and --json exit differently");
  if (report["sound"] != (text_code == taskhist::kExitOk)) return disagree(error, "sound differs");
  for (const taskhist::Json& f : report["files"]) {
    const std::string path = f["path"];
    std::vector<std::string> problems = lines_after(text, path + ": problem: ");
    std::vector<std::string> notes = lines_after(text, path + ": note: ");
    for (std::string& p : problems) p = taskhist::shown_path(p);
    for (std::string& n : notes) n = taskhist::shown_path(n);
    if (f["problems"] != taskhist::Json(problems) || f["notes"] != taskhist::Json(notes)) {
      return disagree(error, path + ": check's text and --json give other problems");
    }
    if (f["sound"] != !lines_after(text, path + ": sound").empty()) {
      return disagree(error, path + ": check's text and --json judge it apart");
    }
  }
  const taskhist::Rescue rescue = taskhist::rescue_blocks(box.read("d.dat"));
  const int recover_code = taskhist::run_recover(box.path("d.dat"), box.path("r.dat"), false);
  box.take_output();
  if (!loads_whole("r.dat", error)) return false;
  const taskhist::FileScan in = scan_of("d.dat"), out = scan_of("r.dat");
  const bool bare = rescue.root_without_record();
  const size_t made = (rescue.root < 0 && !bare ? 1 : 0) + (rescue.orphans.empty() ? 0 : 1);
  if (out.blocks.size() != rescue.blocks.size() + made) {
    return disagree(error, "recover wrote " + std::to_string(out.blocks.size()) + " nodes for " +
                               std::to_string(rescue.blocks.size()) + " rescued blocks");
  }
  if (text_code != taskhist::kExitOk) return true;
  // Sound: the same tree, records as loading leaves them.
  if (recover_code != taskhist::kExitOk) return disagree(error, "a sound file did not recover");
  return holds_loaded_tree(in, out, "recover of a sound file", error);
}

// The tree a host holds after init of the history `name` of the sandbox
// (a whole load by the library, through its exports): each node's depth
// and record as JSON, in pre-order. Empty when init does not load a file
// (result other than 0).
inline std::vector<std::pair<size_t, taskhist::Json>> whole_load(const std::string& name) {
  class Collect : public taskhist::TreeVisitor {
   public:
    void enter(const taskhist::VisitedNode& n) override {
      nodes.emplace_back(n.depth, taskhist::record_to_json(*n.record));
    }
    std::vector<std::pair<size_t, taskhist::Json>> nodes;
  } collect;
  int32_t result = -1;
  auto host = taskhist::History::open_as_host(ToolSandbox::get().path(name), &result);
  if (result == 0) taskhist::walk_tree(*host, collect);
  return collect.nodes;
}

// The tree of a file a save wrote, as whole_load gives it: depths and
// records in the file's order (a save writes pre-order).
inline std::vector<std::pair<size_t, taskhist::Json>> saved_nodes(const taskhist::FileScan& s) {
  std::vector<std::pair<size_t, taskhist::Json>> nodes;
  std::vector<size_t> depth(s.blocks.size(), 0);
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    const taskhist::ScannedBlock& b = s.blocks[i];
    if (b.parent_block >= 0) depth[i] = depth[static_cast<size_t>(b.parent_block)] + 1;
    taskhist::Record r;
    r.kind = b.line.kind == 0 ? taskhist::kCategory : taskhist::kItem;
    th::record_to_fixed(r.kind, b.record, r.data());
    nodes.emplace_back(depth[i], taskhist::record_to_json(r));
  }
  return nodes;
}

// upgrade keeps the tree (records converted as loading converts them) and
// writes both files in the current format: the tree that the library's
// own whole load of the input gives through the exports, node for node;
// a second upgrade writes nothing; a refused upgrade leaves the files
// alone.
inline bool run_upgrade_case(const uint8_t* data, size_t size, std::string* error) {
  ToolSandbox::Capture capture;
  if (size < 1) return true;
  write_history_input(data, size);
  ToolSandbox& box = ToolSandbox::get();
  const std::string file = box.read("d.dat"), copy = box.read("d.dat.bak");
  const taskhist::FileScan before = scan_of("d.dat");
  // The library's load of the same files, beside them.
  box.write("w.dat", file);
  if (box.exists("d.dat.bak")) box.write("w.dat.bak", copy);
  const std::vector<std::pair<size_t, taskhist::Json>> loaded = whole_load("w.dat");
  try {
    taskhist::run_upgrade(box.path("d.dat"));
  } catch (const taskhist::ToolError&) {
    box.take_output();
    if (box.read("d.dat") != file || box.read("d.dat.bak") != copy) {
      return disagree(error, "a refused upgrade changed the files");
    }
    return true;
  }
  if (box.take_output().find("nothing written") != std::string::npos) {
    // Both files in the current format already: they stay as they are.
    if (box.read("d.dat") != file || box.read("d.dat.bak") != copy || !before.current_version()) {
      return disagree(error, "an upgrade that wrote nothing changed the files");
    }
    return true;
  }
  if (!loads_whole("d.dat", error)) return false;
  if (!holds_loaded_tree(before, scan_of("d.dat"), "upgrade", error)) return false;
  // A root without a record has no block to write: the load shows the
  // record the library makes for it in memory, a fresh uid each time.
  const std::vector<std::pair<size_t, taskhist::Json>> written = saved_nodes(scan_of("d.dat"));
  const bool bare_root = written.empty() && loaded.size() == 1;
  if (before.loaded_whole() && !bare_root && written != loaded) {
    return disagree(error, "upgrade wrote another tree than the library's whole load holds");
  }
  const std::string upgraded = box.read("d.dat"), upgraded_copy = box.read("d.dat.bak");
  taskhist::run_upgrade(box.path("d.dat"));
  const std::string second = box.take_output();
  if (box.read("d.dat") != upgraded || box.read("d.dat.bak") != upgraded_copy ||
      second.find("nothing written") == std::string::npos) {
    return disagree(error, "a second upgrade wrote the files again");
  }
  return true;
}

}  // namespace fuzzing

#endif  // TASKHISTORY_FUZZ_TOOL_CASES_H
