// diff: what was added, removed, moved and changed from one history file
// to another, node by node and field by field (reading/tree_diff.h), for
// people or as JSON.
#include <string>

#include "commands/commands.h"
#include "commands/shown.h"
#include "reading/tree_diff.h"
#include "text/json_text.h"
#include "text/output.h"
#include "text/text_form.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// The history whose lock guards `path`: the other file when `path` is
// its copy, else `path` itself.
std::string lock_owner(const std::string& path, const std::string& other) {
  // With s.dat and s.dat.bak, the copy gives back s.dat and s.dat gives itself, so both sides end
  // up with one lock name.
  return path == other + ".bak" ? other : path;
}

// A field's value in the display form: a string field's text, the
// numbers of a words field.
std::string shown_value(const Record& r, const Field& f) {
  if (f.is_string) return display_text(field_bytes(r.data(), f), f.sort);
  std::string words;
  for (uint32_t i = 0; i < f.words; ++i) {
    // The space goes before each number but the first: words 3, 0, 7 give "3 0 7", and a field of
    // no words gives an empty string.
    words += (i == 0 ? "" : " ") + std::to_string(field_word(r.data(), f, i));
  }
  return words;
}

// Compares what the records store, not the display form, so two values that print alike can still
// differ. Both records must be of the kind that `f` belongs to.
bool same_field(const Record& x, const Record& y, const Field& f) {
  if (f.is_string) return field_bytes(x.data(), f) == field_bytes(y.data(), f);
  for (uint32_t i = 0; i < f.words; ++i) {
    if (field_word(x.data(), f, i) != field_word(y.data(), f, i)) return false;
  }
  return true;
}

// Prints the result of a finished match: it reads `match`, `moved` and `fingerprint` from the
// nodes, so match_histories must have run on both sides first. It keeps references, so the sides
// must outlive it, and `first_` is never set back, so one printer serves one run.
class DiffPrinter {
 public:
  DiffPrinter(DiffSide& a, DiffSide& b, bool json) : a_(a), b_(b), json_(json) {}

  // Removed nodes come first, in the order of side a; then one pass over side b gives the added,
  // moved and changed ones. A matched pair can give two entries, "moved" and then "changed".
  void run(const DiffCounts& counts) {
    if (json_) {
      // Leaves the "changes" array open: emit() adds the elements, and summary() closes the array
      // and the object.
      out("{\"a\":" + json_text(shown_path(a_.name())) +
          ",\"b\":" + json_text(shown_path(b_.name())) + ",\"identity\":\"uid\",\"changes\":[");
    } else if (!counts.equal()) {
      out("--- " + shown_path(a_.name()) + "\n+++ " + shown_path(b_.name()) + "\n");
    }
    const std::vector<DiffNode>& an = a_.nodes();
    for (uint32_t i = 0; i < an.size(); ++i) {
      if (an[i].match == DiffNode::kNone) node_line("removed", a_, i);
    }
    const std::vector<DiffNode>& bn = b_.nodes();
    for (uint32_t i = 0; i < bn.size(); ++i) {
      // `m` is an index into the nodes of side a, usable only once kNone is ruled out; hence the
      // `continue` before `an[m]` is read.
      uint32_t m = bn[i].match;
      if (m == DiffNode::kNone) {
        node_line("added", b_, i);
        continue;
      }
      if (bn[i].moved) moved(m, i);
      // The fingerprints decide whether a pair's records are read at all; pairs with equal ones
      // cost no record access here.
      if (an[m].fingerprint != bn[i].fingerprint) changed(m, i);
    }
    summary(counts);
  }

 private:
  // "item 2612...", "category [key] uid 2612...", "the root".
  std::string label(DiffSide& s, uint32_t i) {
    const DiffNode& n = s.nodes()[i];
    // Node 0 is the root on either side; it is named without its key or uid.
    if (i == 0) return "the root";
    std::string uid = n.uid_len == 0 ? std::string("without a uid")
                                     : "uid " + display_text(s.uid(n), TextSort::EightBit);
    if (n.kind != kCategory) return "item " + uid;
    return "category [" + display_text(s.key(n), TextSort::EightBit) + "] " + uid;
  }

  std::string where(DiffSide& s, uint32_t i) {
    return s.place(i) + " at " + std::to_string(s.nodes()[i].index);
  }

  // The node's own members for JSON: kind, uid, key, its n in the
  // history's export --lines, place and index.
  Json node_json(DiffSide& s, uint32_t i, const char* n_name) {
    const DiffNode& n = s.nodes()[i];
    Json j = Json::object();
    j["kind"] = kind_name(n.kind);
    j["uid"] = bytes_to_json(s.uid(n), TextSort::EightBit);
    if (n.kind == kCategory) j["key"] = bytes_to_json(s.key(n), TextSort::EightBit);
    j[n_name] = i;
    // The root has no parent to be placed in, so its object carries neither "place" nor "index".
    if (i != 0) {
      j["place"] = s.place(i);
      j["index"] = n.index;
    }
    return j;
  }

  void emit(const Json& change) {
    // The separator is written ahead of each element, so the last one needs no special case and no
    // comma is left hanging.
    out(std::string(first_ ? "\n" : ",\n") + json_text(change));
    first_ = false;
  }

  void node_line(const char* what, DiffSide& s, uint32_t i) {
    // The side is told by address, so `s` must be `a_` or `b_` itself, not a copy.
    const char* n_name = &s == &a_ ? "a_n" : "b_n";
    const Record& r = s.record(i);
    const Field* text1 = r.kind == kItem ? find_field(kItem, "text1") : nullptr;
    if (json_) {
      Json j = Json::object();
      j["change"] = what;
      Json own = node_json(s, i, n_name);
      for (auto it = own.begin(); it != own.end(); ++it) j[it.key()] = *it;
      if (text1 != nullptr) j["text1"] = field_to_json(r.data(), *text1);
      return emit(j);
    }
    std::string line = std::string(what) + " " + label(s, i) + " in " + where(s, i);
    // An empty text1 leaves out the ": " ending here, while the JSON form gives the member for
    // each item, empty or not.
    if (text1 != nullptr && field_length(r.data(), *text1) > 0)
      line += ": " + shown_value(r, *text1);
    out(line + "\n");
  }

  // `m` is the node's index in side a and `i` its index in side b; the label comes from side b.
  void moved(uint32_t m, uint32_t i) {
    if (json_) {
      Json j = Json::object();
      j["change"] = "moved";
      Json own = node_json(b_, i, "b_n");
      for (auto it = own.begin(); it != own.end(); ++it) j[it.key()] = *it;
      // node_json() gave the place and index in b only; they are dropped because "from" and "to"
      // carry both positions, such as index 2 before and 5 after.
      j.erase("place");
      j.erase("index");
      j["a_n"] = m;
      j["from"] = Json{{"place", a_.place(m)}, {"index", a_.nodes()[m].index}};
      j["to"] = Json{{"place", b_.place(i)}, {"index", b_.nodes()[i].index}};
      return emit(j);
    }
    out("moved " + label(b_, i) + " from " + where(a_, m) + " to " + where(b_, i) + "\n");
  }

  void changed(uint32_t m, uint32_t i) {
    // Both records at once: the first is copied, each side reuses its own.
    Record before = a_.record(m);
    const Record& after = b_.record(i);
    Json fields = Json::object();
    std::string lines;
    // The field list of the later record is used to read both, which relies on matched nodes being
    // of the same kind.
    for (const Field& f : record_fields(after.kind)) {
      if (same_field(before, after, f)) continue;
      if (json_) {
        fields[f.name] =
            Json{{"from", field_to_json(before.data(), f)}, {"to", field_to_json(after.data(), f)}};
      } else {
        lines += std::string("  ") + f.name + ": " + shown_value(before, f) + " -> " +
                 shown_value(after, f) + "\n";
      }
    }
    if (json_) {
      Json j = Json::object();
      j["change"] = "changed";
      Json own = node_json(b_, i, "b_n");
      for (auto it = own.begin(); it != own.end(); ++it) j[it.key()] = *it;
      j["a_n"] = m;
      j["fields"] = std::move(fields);
      return emit(j);
    }
    // `lines` holds one indented, newline-ended line per differing field, so it follows the
    // heading directly.
    out("changed " + label(b_, i) + (i == 0 ? "" : " in " + where(b_, i)) + "\n" + lines);
  }

  void summary(const DiffCounts& c) {
    const uint64_t na = a_.nodes().size(), nb = b_.nodes().size();
    if (json_) {
      // With no change written the array closes at once as "[]"; otherwise the bracket gets its
      // own line.
      out(std::string(first_ ? "" : "\n") + "],\"added\":" + std::to_string(c.added) +
          ",\"removed\":" + std::to_string(c.removed) + ",\"moved\":" + std::to_string(c.moved) +
          ",\"changed\":" + std::to_string(c.changed) + ",\"nodes_a\":" + std::to_string(na) +
          ",\"nodes_b\":" + std::to_string(nb) + ",\"equal\":" + (c.equal() ? "true" : "false") +
          "}\n");
      return;
    }
    if (c.equal()) {
      out(shown_path(a_.name()) + " and " + shown_path(b_.name()) + " hold the same tree (" +
          plural(na, "node", "nodes") + ")\n");
      return;
    }
    // For example, 10 nodes in a with 1 added and 0 removed gives 11 in b; moved and changed nodes
    // do not alter the totals.
    out(std::to_string(c.added) + " added, " + std::to_string(c.removed) + " removed, " +
        std::to_string(c.moved) + " moved, " + std::to_string(c.changed) + " changed (" +
        plural(na, "node", "nodes") + " in " + shown_path(a_.name()) + ", " + std::to_string(nb) +
        " in " + shown_path(b_.name()) + ")\n");
  }

  DiffSide& a_;
  DiffSide& b_;
  bool json_;
  bool first_ = true;
};

}  // namespace

int run_diff(const std::string& a, const std::string& given_b, bool json) {
  // Given only s.dat, the comparison is with s.dat.bak.
  const std::string b = given_b.empty() ? a + ".bak" : given_b;
  if (a == "-" && b == "-") fail(kExitUsage, "-: standard input can be only one of the two");
  const std::string lock_a = lock_owner(a, b), lock_b = lock_owner(b, a);
  std::shared_ptr<th::ProcessLock> hold_a = hold_history_for_reading(lock_a);
  // A file and its copy share the one hold, rather than asking for the same lock twice.
  std::shared_ptr<th::ProcessLock> hold_b =
      lock_b == lock_a ? hold_a : hold_history_for_reading(lock_b);
  // Both sides and the matcher get the same seed, as fingerprints are compared across the sides.
  const uint64_t seed = fresh_diff_seed();
  DiffSide side_a(a, hold_a, seed);
  DiffSide side_b(b, hold_b, seed);
  for (const DiffSide* s : {&side_a, &side_b}) {
    for (const std::string& w : s->warnings()) warn(w);
  }
  // Fills in the matches that the printer reads, so it must come before run().
  DiffCounts counts = match_histories(side_a, side_b, seed);
  DiffPrinter(side_a, side_b, json).run(counts);
  // Differences give kExitData though nothing failed, so a script can tell equal trees by the exit
  // code alone.
  return counts.equal() ? kExitOk : kExitData;
}

}  // namespace taskhist
