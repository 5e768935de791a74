// The table of taskhist's commands and the tool's own help; see
// command_table.h.
#include "commands/command_table.h"

#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "reading/input_file.h"
#include "text/output.h"
#include "text/tool_error.h"

namespace taskhist {
namespace {

// Adds a positional argument that the command cannot do without: CLI11 refuses the command line
// when it is absent. Parsing writes the word into *file, so the Args that holds it must still be
// alive then. A name without dashes is taken by position, and positionals are filled in the order
// in which they are added, so the order of these calls in a row is the order on the command line.
// The empty type name keeps CLI11's own type word out of the help.
void add_file(CLI::App* c, std::string* file, const char* name, const char* what) {
  c->add_option(name, *file, what)->required()->type_name("");
}

// Shared by show, export, find and diff, so that --text takes the same four words in each.
// IsMember refuses another word during parsing, before the command runs; its own description is
// emptied because the type name already lists the choices. A new way of decoding has to go into
// the check, the type name, the help text here and the TEXT part of kToolAfter. The run functions
// are not passed the choice: it stays in a.text_choice.
void add_text_choice(CLI::App* c, Args& a) {
  c->add_option("--text", a.text_choice,
                "how item and category texts are decoded: auto (per field, what decodes "
                "cleanly), gbk, utf8 or hex")
      ->check(CLI::IsMember({"auto", "gbk", "utf8", "hex"}).description(""))
      ->type_name("auto|gbk|utf8|hex");
}

// The tool in one line, handed out by tool_summary(). It is kept apart from the two texts below,
// which tool_details() puts around the command list.
const char* const kToolSummary =
    R"(taskhist - look into, check, export, import and rescue taskhistory files)";

// The tool's help below CLI11's usage, before and after the command list.
const char* const kToolBefore = R"(
A history file keeps a download manager's task history: a tree of
categories and items (one record per download) with a check value, and a
copy FILE.bak next to it. taskhist works on both through the taskhistory
library itself: the exports for what a host could do, the loader's own pass
for check and recover.

Commands that only read (show, stat, find, export, diff, check, view) open the
files for reading only, so a history the user may read but not write
works, and never write to any file. Only demo, import, recover and upgrade write,
always FILE and FILE.bak together, through flush_to_disk; recover
--from-copy replaces FILE by a copy of FILE.bak and keeps the damaged file.
Every write to a history is made under its lock FILE.lock, held exclusive
as a save of a host holds it, so that the tool and a running host take
turns.
Paths may hold any character (on Windows the library gets the form of the
path that the ANSI code page can hold, the folder's short name where
needed). "-" stands for standard input where a JSON document is read,
and for the history of show, stat, find, export and view and one of
diff's two (read whole into memory; it has no copy). check, recover, upgrade, demo and import work on
FILE and FILE.bak by name and refuse "-".

Work that runs longer than a second shows its progress on standard error,
only when that is a terminal.

)";
// Follows the command list in tool_details(). The string begins with a line break, which makes the
// empty line between the last command and TEXT. Its exit statuses describe the codes that the run
// functions return and that fail is given, so a change in what a code means has to be made here
// and in the EXIT STATUS parts of the rows below.
const char* const kToolAfter = R"(
TEXT
  show, find and export --csv read the bytes of text fields as --text
  says: auto (the default) reads each field as what decodes it cleanly
  (the display name GBK first, every other field UTF-8 first), gbk and
  utf8 read every field so, hex shows the bytes as hex digits.

EXIT STATUS
  0  success (check: both files are sound)
  1  a problem found in the data: a file that does not load, a copy used
     in its place, damage found by check or recover, JSON that does not fit;
     for find: no item matches; for diff: the two histories differ
  2  a usage error, or a file that cannot be read or written
  3  the library refused a record or a node
  4  memory ran out

Errors and warnings are one line each on standard error, "taskhist
COMMAND: FILE: what is wrong". Output into a pipe that its reader closes
(taskhist show FILE | head) ends the command quietly.

EXAMPLES
  taskhist demo
  taskhist check history.dat && echo sound
  taskhist export history.dat > history.json
  taskhist import history.json restored.dat
  taskhist recover --from-copy history.dat

Run "taskhist help COMMAND" for the details of each command.)";

// Every command is a row here: its name, its help, its arguments and
// options, and what runs it. What else a new command needs: its run_*
// function (commands.h and a cmd_*.cpp with its line in
// tools/CMakeLists.txt), a field of Args for a new option, its entries in
// taskhist.1 and taskhist-completion.bash (the tool case command_table
// fails until they are there) and a tool case of its own.
const Command kCommands[] = {
    {"demo",
     "Run a host's session with the library, end to end",
     {{"[FILE]", "the library's main job, end to end"}},
     [](CLI::App* c, Args& a) {
       // FILE is optional here, so it is not added with add_file, which would make it required.
       // When it is left out a.file stays empty, and run_demo is called with the empty name, which
       // stands for a new history in a temporary folder.
       c->add_option("FILE", a.file,
                     "the history file to use (default: a new one in a temporary folder)")
           ->type_name("");
       // demo, import and recover share a.force, but by their help it allows different things:
       // demo adds its downloads to the history that is there, while import and recover put a new
       // history in its place and keep the old one as kept files.
       c->add_flag("--force", a.force,
                   "use FILE and FILE.bak if they exist (the demo changes them)");
     },
     [](const Args& a) {
       // Runs before the command touches a file. The name can be empty at this point, so the check
       // has to let an empty name through, or a plain "taskhist demo" would not start.
       require_file_name(a.file, "demo");
       return run_demo(a.file, a.force);
     },
     R"(
DESCRIPTION
  Does what a host application does with the library and prints each step:
  init opens the history (a new one, in a new folder of the system's
  temporary folder, when FILE is not given), the tree is shown (the default
  tree for a new history), three sample downloads are added with
  add_item_to_category, flush_to_disk writes FILE and FILE.bak, uninit
  closes the store, init reads the history back and the tree is shown
  again. The folder is kept so that the other commands can be tried on it.
  An existing FILE that does not load is left alone (see check, recover);
  an existing history (FILE or FILE.bak) is used only with --force, since
  the demo adds its downloads to it and rewrites both files.

EXIT STATUS
  0 when the history was written and read back, 1 when FILE exists but does
  not load, 2 when it cannot be written or exists and --force is not given.

EXAMPLE
  $ taskhist demo
  taskhist demo: a host's session with the taskhistory library
  history file: /tmp/taskhist-demo-280175394/history.dat

  1. init = -4: no history yet, so the library built its default tree
  Quorbit [quorbit] path=c:\ flag=1 (3 categories, 0 items) uid=...
    正在下载 [downloading] path= flag=0 (0 categories, 0 items) uid=...
    已下载 [download] path=C:\QBDownload\ flag=1 (4 categories, 0 items) uid=...
  ...)"},
    {"show",
     "Print the tree of a history file",
     {{"FILE [--json]", "the tree as an outline (or JSON)"}},
     [](CLI::App* c, Args& a) {
       // The name is passed on as typed, "-" included: show can read a history from standard
       // input, so this row has no require_file_name call as check and import have.
       add_file(c, &a.file, "FILE", "the history file");
       // Args is one struct for the whole table: show, check, stat and diff all bind --json to
       // a.json. That works as long as one command is parsed into an Args.
       c->add_flag("--json", a.json, "print the tree as JSON instead of an outline");
       add_text_choice(c, a);
     },
     [](const Args& a) { return run_show(a.file, a.json); },
     R"(
DESCRIPTION
  Prints the tree that init loads from FILE as an indented outline, in the
  order of the file: each category with its display name, [key], path,
  flag, numbers of sub-categories and items, and uid; each item with its
  uid, every non-empty text field, its size (value1) and its counters
  (block1, seven numbers) when they are not 0. Nothing is written.
  When FILE does not load but its copy FILE.bak does, the copy's tree is
  shown (the library would load it), a warning names the reason, and the
  exit status is 1. When neither loads, nothing is shown (exit status 1).

TEXT
  Display names are GBK (code page 936) and are converted to UTF-8; every
  other field is 8-bit text, shown as it is where it is valid UTF-8. With
  --text auto (the default) a field that only the other of the two
  decodes cleanly is read that way (a folder a host stored in GBK shows as
  its characters); --text gbk or utf8 reads every field one way, --text hex
  shows every field's bytes as hex digits. Bytes that cannot be decoded,
  and control characters, appear as \xNN. A backslash that the value
  holds in front of an "x" appears as \x5c, so that "\x" always starts an
  escape. No byte is dropped or replaced.

--json
  The same content as one JSON document {"file", "loaded", "format",
  "root"}: each node has "kind" and its fields in the display form above;
  a category also "flag", "sub_category_count", "item_count" and
  "children", an item "value1" and "block1". For the lossless form use
  export.

EXAMPLE
  $ taskhist show history.dat
  history.dat: format 02.05
  Quorbit [quorbit] path=c:\ flag=1 (3 categories, 0 items) uid=26122215163221550876
    正在下载 [downloading] path= flag=0 (0 categories, 1 item) uid=26122215163221550877
      item 26122215163221550884
        text1: http://example.com/files/big-archive.zip
        text2: big-archive.zip
        text4: C:\QBDownload\
        value1: 734003200
    已下载 [download] path=C:\QBDownload\ flag=1 (4 categories, 0 items) uid=26122215163221550878
      软件 [software] path=C:\QBDownload\Software\ flag=0 (0 categories, 1 item) uid=...
  ...
  8 categories, 3 items)"},
    {"check",
     "Check the integrity of a history file and its copy",
     {{"FILE [--json]", "integrity report of FILE and FILE.bak"}},
     [](CLI::App* c, Args& a) {
       add_file(c, &a.file, "FILE", "the history file (its copy FILE.bak is checked too)");
       c->add_flag("--json", a.json, "print the report as JSON");
       // One field with a short and a long spelling. It is not handed to run_check; the run
       // function below acts on it.
       c->add_flag("-q,--quiet", a.quiet, "print nothing: the exit status answers");
     },
     [](const Args& a) {
       // check works on FILE and FILE.bak as a pair. Standard input has no copy, so a real name is
       // needed here, where show and stat also take "-".
       require_file_name(a.file, "check");
       // Output is muted before run_check begins, so that no line gets out ahead of it. run_check
       // is not told: it is called the same way with or without the flag, and its return value is
       // still the exit status.
       if (a.quiet) mute_output();
       return run_check(a.file, a.json);
     },
     R"(
DESCRIPTION
  Reads FILE and its copy FILE.bak with the library's own loader pass (the
  same code that init runs) and reports for each file: the header (tag,
  format version, stored check value, node count); the node blocks found
  against the node count; the check value computed over the records
  against the stored one; every block that could not be read, or whose
  parent was not found, which loading drops together with everything
  below it; blocks whose parent is an item (kept in memory, never saved);
  bytes after the last block; every record against the limits of its
  fields (for an older format, as loading converts it). Last, whether the
  two files hold the same records (or the same record bytes under node
  lines that differ). Blocks that follow one another with
  the same problem (a damaged stretch) are one line with their count,
  numbers and offsets. A root block that is an item is a problem: loading
  takes it as the root category, and a save writes it without its item
  fields. Nothing is written.

  Of a file that is not sound, check also counts what recover would save
  of it alone, reading it as recover does. Once the loader's pass meets a
  block it cannot read, it reads the lines the node count leaves from
  inside records, so what it meets after that block says nothing of the
  blocks; those lines give way to recover's: each damaged stretch
  ("lost: offsets A to B (N bytes, K blocks by the header's node
  count): why", or for a file cut short "lost: the file is cut short
  after N bytes, inside the block at offset X ..."), and "recover saves
  N blocks; the header counts M nodes: K of them could not be saved".
  The counts of check and recover agree, and "N of M blocks readable"
  gives the same N.

  A file is sound when it loads, every block is read and attached, the
  count matches, nothing follows the last block and every record is
  within its limits.

  Each file's save count follows its header line ("FILE: save count 12",
  or "no save count": a file of another writer of the format, or a count
  that does not belong to its header). Then one sentence says which file
  init loads and why, by the library's own rule: the main file when it
  loads whole, unless both files carry a count and the copy's is higher
  (a backup put back over FILE alone, beside a copy that a later save
  wrote, gives the line init loads FILE.bak: its save count (13) is
  higher than FILE's (12), and a line on how to have FILE loaded), or it
  cannot be written while the copy can; the copy when FILE
  does not load whole and the copy does; else the file that loads in
  part.

  Kept files: before a save writes over a file that was not loaded whole,
  the library moves it aside to FILE.kept (older ones to FILE.kept.1 and
  FILE.kept.2; the same for FILE.bak). check lists every one that exists
  with its size, node count, save count and whether it loads whole, and
  says how to take a history back from one (see taskhist help recover).
  They are not damage: the exit status stays that of FILE and FILE.bak,
  and the last line says that they are there.

--quiet, -q
  Prints nothing, also with --json: the exit status alone answers
  (taskhist check -q history.dat && echo sound). Errors still go to
  standard error.

--json
  The same report as JSON: {"file", "sound", "files": [ {"path",
  "exists", "sound", "load_result", "format", "stored_check",
  "computed_check", "node_count", "blocks", "readable_blocks",
  "save_count" (null for none), "recover_saves" (the blocks recover saves
  of this file alone; null for a sound file), "problems": [...] }, ...], "same_records", "same_record_bytes",
  "init_loads" (a path, or null), "init_reason" (main_whole, copy_newer,
  main_read_only, main_not_whole, in_part or neither),
  "init_reason_text", "kept_files": [{"path", "kept_from", "exists",
  "size", "node_count", "save_count", "loads", "loads_whole"}, ...]}.

  When FILE does not load whole (or is missing) and FILE.bak is sound, the
  report ends with the command that restores FILE from it without losing
  anything (taskhist recover --from-copy FILE); else, when FILE holds
  blocks that can still be read, with taskhist recover and the number of
  blocks it saves, but never a repair that keeps less than the exports
  keep: of a file that loads with blocks whose records recover cannot
  read (beyond their fields' limits), it says that no repair keeps more
  than the file as it is. Kept files get the command that puts one back
  (taskhist recover --from-kept KEPT FILE). When the copy
  holds the newer save, it says how to have FILE loaded instead: put
  FILE.bak back from the same backup, or remove it.

EXIT STATUS
  0 when FILE and FILE.bak are both sound (kept files beside them or
  not), 1 when either is not (a missing file included, when the other
  exists), 2 when neither exists or FILE cannot be read.

EXAMPLE
  $ taskhist check history.dat
  history.dat: format 02.05, check value 40e3 (matches), node count 11, 11 of 11 blocks readable
  history.dat: sound
  history.dat: save count 12
  history.dat: sound
  history.dat.bak: format 02.05, check value 40e3 (matches), node count 11, 11 of 11 blocks readable
  history.dat.bak: save count 12
  history.dat.bak: sound
  init loads history.dat: it loads whole, and its save count (12) equals history.dat.bak's
  the two files hold the same records
  both files are sound)"},
    {"stat",
     "Print the version, counts, depth and sizes of a history",
     {{"FILE [--json]", "version, nodes by kind, depth, sizes"}},
     [](CLI::App* c, Args& a) {
       // This row has no check of the name either: run_stat deals with standard input itself by
       // leaving out the copy, the choice and the kept files.
       add_file(c, &a.file, "FILE", "the history file");
       // Chooses between one JSON document and lines of text at the end of run_stat; the figures
       // come from the same scans and the same Stats in both cases.
       c->add_flag("--json", a.json, "print the figures as JSON");
     },
     [](const Args& a) { return run_stat(a.file, a.json); },
     R"(
DESCRIPTION
  Prints the format version of the file that loads, the size and state of
  FILE and FILE.bak, the number of nodes by kind, the depth of the tree
  (the root's children are at depth 1), the packed sizes of the records by
  kind (total, smallest, mean, largest) and the size the history takes
  when saved (50 header bytes, 36 per node line, plus the records).
  Nothing is written. A file "loads" when init would take in all of it,
  "loads in part" when init loads it but drops blocks (or a save would
  not write every block). As with show, a copy used in place of FILE is
  named in a warning and gives exit status 1.

  "saves:" gives each file's save count (or "no save count"), "choice:"
  which file init loads and why, in the sentence of check, and a "kept:"
  line stands for each kept file beside the history (FILE.kept,
  FILE.kept.1, FILE.kept.2, and those of FILE.bak: what saves moved
  aside, which init never loads) with its size, node count, save count
  and whether it loads whole. Standard input has no copy and no kept
  files: only its save count is given.

--json
  The same figures as one JSON document {"file", "loaded", "format",
  "files": [{"path", "exists", "size", "format", "loads", "loads_whole",
  "save_count"}, ...], "init_loads", "init_reason", "init_reason_text",
  "kept_files": [...] (as check --json gives them), "nodes",
  "categories", "items", "depth", "category_records", "item_records":
  {"bytes", "min", "mean", "max"}, "saved_size"}.

EXAMPLE
  $ taskhist stat history.dat
  history.dat: format 02.05
  file:     history.dat: 1666 bytes, format 02.05, loads
  copy:     history.dat.bak: 1666 bytes, format 02.05, loads
  saves:    history.dat: save count 12; history.dat.bak: save count 12
  choice:   init loads history.dat: it loads whole, and its save count (12) equals history.dat.bak's
  nodes:    11 (8 categories, 3 items)
  depth:    3 (the root's children are at depth 1)
  category records: 517 packed bytes, min 53, mean 64.6, max 75
  item records: 703 packed bytes, min 231, mean 234.3, max 239
  as saved: 1666 bytes (50 header + 36 per node line + packed records))"},
    {"export",
     "Write the whole tree as lossless JSON or JSON Lines (or items as CSV)",
     {{"FILE [--lines|--csv]", "the whole tree as lossless JSON or JSON Lines (or CSV)"}},
     [](CLI::App* c, Args& a) {
       // export can read its history from standard input, so the name goes on unchecked.
       add_file(c, &a.file, "FILE", "the history file");
       // To CLI11, --lines and --csv are two independent flags. That they exclude each other, and
       // that giving neither means the single JSON document, is settled in the run function below.
       c->add_flag("--lines", a.lines,
                   "JSON Lines: one lossless JSON object a node, which import reads too");
       c->add_flag("--csv", a.csv, "one CSV row per item, for a spreadsheet (not importable)");
       // The mark is the three bytes EF BB BF in front of the first cell. A reader that does not
       // expect them takes them for part of that cell, so the CSV has them only on request. The
       // parser accepts the flag with any form; the run function refuses it without --csv.
       c->add_flag("--bom", a.bom,
                   "with --csv: begin with a UTF-8 byte order mark, for spreadsheets");
       // Stays empty when it is not given, and the empty name stands for standard output. It is
       // passed on to whichever of the three writers runs. The help shows its value as FILE, like
       // the history's name, but the two are separate: a.file is what is read, a.output what is
       // written.
       c->add_option("-o,--output", a.output, "write to this file instead of standard output")
           ->type_name("FILE");
       // Matters for the display form, which here is that of the CSV; the two JSON forms keep the
       // exact bytes, as text or as hex, and leave nothing to choose.
       add_text_choice(c, a);
     },
     [](const Args& a) {
       // Both tests stand before the calls of the writers, so a wrong mix of options ends as a
       // usage error before the history is read or an output file is begun. "--bom --lines" stops
       // here; "--bom --lines --csv" passes this line and stops at the next.
       if (a.bom && !a.csv) fail(kExitUsage, "--bom: only with --csv (it begins a CSV file)");
       // After this line at most one form is chosen, which lets the two returns below test the
       // flags one after the other without one hiding the other.
       if (a.lines && a.csv) fail(kExitUsage, "--lines and --csv: give one of them");
       if (a.lines) return run_export_lines(a.file, a.output);
       // Neither flag gives the JSON document, the default. a.bom goes to the CSV writer alone,
       // since the first test has shown it to be false for the other forms. "export --csv --bom -o
       // items.csv history.dat" calls run_export_csv with history.dat, true and items.csv.
       return a.csv ? run_export_csv(a.file, a.bom, a.output) : run_export_json(a.file, a.output);
     },
     R"(
DESCRIPTION
  Writes the tree that init loads from FILE to standard output as one JSON
  document that import turns back into the same records, kinds and child
  order, byte for byte. Nothing is written to FILE. A copy used in place of
  FILE is named in a warning and gives exit status 1.

JSON
  {"format": "taskhist-export", "version": 1, "root": NODE}
  NODE is an object: "kind" ("category" or "item"), then every field of
  the record in the order of the record, then for a category "children":
  [NODE, ...] in child order (categories and items mixed as in the file).
    category fields: uid, name, path, key, flag
    item fields:     uid, text1, text2, text3, block1, code1, text4, text5,
                     text6, block2, text7, text8, value1, code2, value2,
                     value3
  A string field is {"text": "..."} when its bytes are text, else
  {"hex": "..."} (two hex digits per byte). "name" is text when its GBK
  bytes convert to UTF-8 and back unchanged; every other string field is
  text when its bytes are valid UTF-8. flag and value1..value3 are numbers
  0..4294967295; block1 and block2 are arrays of 7 and 15 such numbers.

--lines
  JSON Lines instead, one object a line, for jq -c, grep and editors that
  work a line at a time: first {"format": "taskhist-lines", "version": 1},
  then one line a node in pre-order, the root first. Each node line holds
  "n" (the node's number in pre-order, from 0 for the root), "parent"
  (the n of its category; the root has none), then the members of a node
  of the JSON form without "children": a category's children are the
  lines that name it as their parent, in the order of the lines. import
  reads it back (it knows the form by its first line), so that an edit
  through jq -c or grep that keeps each node's parent on an earlier line
  imports: a line left out is a node left out (its children must go too),
  a line's "parent" changed moves the node, a line's fields changed are
  its new record. Written and read a line at a time, in bounded memory.

--csv
  One row per item instead, for a spreadsheet: path (the keys of the
  categories above it, as /download/software), then every string field of
  the item in the display form of "taskhist show --help" (--text applies).
  Lines end with CR LF. A cell that a spreadsheet would run as a formula
  (it begins with =, +, -, @, a tab or CR) is written quoted with an
  apostrophe in front ("'=1+2"), so that it shows as text. --bom begins
  the file with a UTF-8 byte order mark, which spreadsheets need to read
  it as UTF-8 (it is refused without --csv). CSV keeps no categories and
  no exact bytes: it cannot be imported.

-o FILE, --output FILE
  Writes to FILE instead of standard output (never to the history or its
  copy), once the history is known to load.

EXAMPLES
  $ taskhist export history.dat > history.json
  $ head -c 400 history.json
  {"format":"taskhist-export","version":1,"root":
  {"kind":"category","uid":{"text":"26122215163221550876"},"name":{"text":"Quorbit"},"path":
  {"text":"c:\\"},"key":{"text":"quorbit"},"flag":1,"children":[
    {"kind":"category","uid":{"text":"26122215163221550877"},"name":{"text":"正在下载"},...
  $ taskhist export --csv --bom history.dat > items.csv
  $ taskhist export --lines history.dat | jq -c 'select(.kind != "item"
      or (.text1.text // "" | test("example.org") | not))' | taskhist import - kept.dat)"},
    {"import",
     "Write a history file and its copy from JSON",
     {{"JSON FILE", "write a history file and its copy from JSON"}},
     [](CLI::App* c, Args& a) {
       // Has to be added before FILE: the first plain word goes to a.json_input and the second to
       // a.file. With the two calls swapped, "taskhist import history.json restored.dat" would
       // take restored.dat as the document and history.json as the history to write.
       add_file(c, &a.json_input, "JSON",
                "a file written by taskhist export (- for standard input)");
       // The target goes into a.file, the field that names the history in show or check too,
       // though here it names what is written. What is read has a field of its own, a.json_input.
       add_file(c, &a.file, "FILE", "the history file to write (with FILE.bak)");
       c->add_flag("--force", a.force,
                   "replace FILE and FILE.bak if they exist (keeping them as FILE.kept)");
     },
     [](const Args& a) {
       // Only the target is checked. The JSON may be "-", but the history is written as two files,
       // FILE and FILE.bak, and a stream cannot stand for both.
       require_file_name(a.file, "import");
       // The arguments follow the order of the command line, JSON before FILE. Both names are
       // strings, so the compiler would not notice a swap.
       return run_import(a.json_input, a.file, a.force);
     },
     R"(
DESCRIPTION
  Reads a JSON document in the form that export writes (see "taskhist
  export --help"), or the JSON Lines of export --lines (known by their
  first line, {"format": "taskhist-lines", ...}), from standard input when
  JSON is "-", and writes its
  tree to FILE and FILE.bak through the library's exports: every node is
  added with add_category_to_category or add_item_to_category in document
  order, and then given its record, uid included, with
  update_category_info or update_item_info; the root's record comes from
  the root node. The document is read as a stream, node by node, so that
  memory holds the history and not the document; members may come in any
  order ("children" before a node's fields too, as "jq -S" sorts them).
  Nothing is written unless the whole document fits. FILE and FILE.bak
  must not exist, unless --force is given: then the new history is
  written beside them and, once complete, takes their place under the
  history's lock, and the history they held is kept as FILE.kept (and
  FILE.bak.kept when the copy held other bytes), as a save keeps a file:
  "taskhist recover --from-kept FILE.kept FILE" brings it back.

  A field that is left out is empty (strings), 0 (numbers) or all zeros
  (blocks); a node without "uid" keeps the fresh uid the library gives it.
  A plain JSON string stands for {"text": ...}.

  JSON Lines are read a line at a time (1 MiB at most a line), each node
  added when its line is read: a node line names its parent by the "n" of
  a category on an earlier line ("n" may be left out of an item's line),
  and a category's children come in the order of their lines; a line
  that does not fit is refused with its number, for example
    taskhist import: in.jsonl: line 7: /parent: 3 is not the n of a
    category on an earlier line

LIMITS
  uid 20 bytes, name 256 (its GBK bytes), path 1024, key 256; text1, text2
  and text4 1024, text3 8192, text5 to text8 256, code1 and code2 20. A
  document that does not fit is refused with its place, for example
    taskhist import: in.json: /root/children/2/text3: length 9000 exceeds 8192

EXIT STATUS
  0 when both files were written, 1 when the JSON does not fit, 2 when a
  file cannot be read or written or FILE exists, 3 when the library
  refuses a node, 4 when memory runs out.

EXAMPLE
  $ taskhist import history.json restored.dat
  imported 8 categories and 3 items into restored.dat and restored.dat.bak)"},
    {"find",
     "List the items whose texts contain TEXT",
     {{"FILE TEXT", "the items whose texts contain TEXT"}},
     [](CLI::App* c, Args& a) {
       // FILE comes before TEXT, the reverse of grep's order; a script that passes both by
       // position depends on the order of these two calls.
       add_file(c, &a.file, "FILE", "the history file");
       // add_file serves for any required word, not just for a file name. Here it fills a.text,
       // and run_find itself refuses an empty one.
       add_file(c, &a.text, "TEXT", "the text to look for (UTF-8; also looked for in GBK)");
       add_text_choice(c, a);
     },
     [](const Args& a) { return run_find(a.file, a.text); },
     R"(
DESCRIPTION
  Prints every item of the tree that init loads from FILE that has a
  string field other than uid (text1 to text8, code1, code2) containing
  TEXT, compared byte for byte: TEXT as given (UTF-8), and TEXT converted
  to GBK (code page 936) where it converts. For each: the path of category
  keys above it, its uid and the fields that match, in the display form of
  "taskhist show --help"; last, the number found. Nothing is written.

EXIT STATUS
  0 when an item matches, 1 when none does (as grep), or when FILE does
  not load and its copy was used; 2 when FILE cannot be read.

EXAMPLE
  $ taskhist find history.dat setup
  /download/software: item 26122215163221550885
    text1: https://example.org/tools/setup-2.5.exe
    text2: setup-2.5.exe
  1 item matches)"},
    {"diff",
     "Show what changed from one history to another",
     {{"A [B] [--json]", "nodes added, removed, moved and changed (B: A.bak)"}},
     [](CLI::App* c, Args& a) {
       // A is required and B is not, so only A goes through add_file. Being added first, it takes
       // the first word: a lone name is A and never B.
       add_file(c, &a.file, "A", "the history file before");
       // When B is left out a.other stays empty, and run_diff is given the empty name, which
       // stands for A.bak. The default cannot be filled in here, since A is not known until the
       // command line has been parsed.
       c->add_option("B", a.other, "the history file after (default: A.bak, A's copy)")
           ->type_name("");
       c->add_flag("--json", a.json, "print the changes as JSON");
       add_text_choice(c, a);
     },
     [](const Args& a) { return run_diff(a.file, a.other, a.json); },
     R"(
DESCRIPTION
  Compares the tree that loading the history file A builds with the one
  of B (A's copy A.bak when B is not given) and prints, one line each,
  every node removed (in A's order), then every node added, moved or
  changed (in B's order), and a last line with the counts. Nothing is
  written. Each file is read as it is, never its copy in its place: a
  file that does not load is an error (exit status 2). Both are read
  under the history's lock, as show reads, and neither is held in
  memory: a few bytes a node, and the records of the changed nodes read
  again from the files.

  Which node is which: the roots are the same node; a node whose uid
  (which the library gives each record it adds, and which saves, export
  and import keep) stands on one node of each file, of the same kind, is
  that node wherever it stands; any other node (no uid, or a uid that
  repeats) is the node of the same kind and uid at the same rank among
  the children of the matching category. The ids of the node lines are
  not used: they are the handles of the session that saved, and change
  with each load. So an item deleted and added again is removed and
  added, not changed.

  removed NODE in PLACE at N: N is its place among the children of the
  category whose key path is PLACE; an item's line ends with its text1.
  added NODE in PLACE at N: likewise, in B.
  moved NODE from PLACE at N to PLACE at N: in another category, or out
  of order among the children that stayed (the fewest nodes that explain
  the new order).
  changed NODE in PLACE at N, then one line a field: "  FIELD: BEFORE ->
  AFTER", in the display form of "taskhist help show" (--text applies).
  NODE is "item uid UID", "category [KEY] uid UID" or "the root". A key
  path shows at most its last 32 keys ("/.../a/b").

--json
  The same as one JSON document {"a", "b", "identity": "uid", "changes":
  [...], "added", "removed", "moved", "changed", "nodes_a", "nodes_b",
  "equal"}, one change a line: {"change": "removed", "added", "moved" or
  "changed", "kind", "uid", "key" (categories), "a_n" and "b_n" (the
  node's "n" in export --lines of A and of B), "place", "index"; an
  added or removed item's "text1"; a move's "from" and "to" ({"place",
  "index"}); a change's "fields": {FIELD: {"from", "to"}}}, with uids,
  keys and fields in the lossless form of export.

EXIT STATUS
  0 when the two hold the same tree, 1 when they differ (as diff and git
  diff --exit-code), 2 when a file cannot be read or does not load, 4
  when memory runs out.

EXAMPLE
  $ taskhist diff old.dat history.dat
  --- old.dat
  +++ history.dat
  removed item uid 26122215163221550884 in /downloading at 0: http://example.com/a.zip
  added category [iso] uid 27010412000000012345 in /download at 4
  moved item uid 26122215163221550885 from /downloading at 1 to /download/iso at 0
  changed item uid 26122215163221550886 in /download/software at 0
    text2: setup.exe -> setup-2.6.exe
    value1: 734003200 -> 734003968
  1 added, 1 removed, 1 moved, 1 changed (13 nodes in old.dat, 13 in history.dat)
  $ taskhist diff history.dat && echo "the copy holds the same tree")"},
    {"view",
     "Write one self-contained HTML page of the tree",
     {{"FILE [-o PAGE]", "one HTML page of the tree, to look at in a browser"}},
     [](CLI::App* c, Args& a) {
       // This row offers no --text, so a.text_choice keeps the value that Args starts with. The
       // name may be "-", as for show.
       add_file(c, &a.file, "FILE", "the history file");
       // The same field and spelling as the --output of export, with PAGE as the name of its
       // value. Here too an empty a.output stands for standard output.
       c->add_option("-o,--output", a.output,
                     "write the page to this file instead of standard output")
           ->type_name("PAGE");
     },
     [](const Args& a) { return run_view(a.file, a.output); },
     R"(
DESCRIPTION
  Writes one HTML page of the tree that init loads from FILE, to open in
  any current browser, offline: its styles, script and data are inside
  it, and it loads nothing else (its Content-Security-Policy forbids it).
  Nothing is written to FILE.

  The page shows the tree in the file's order, every category collapsible,
  with the items and the sum of their sizes (value1) below it; an item's
  or a category's fields on click, the same fields in the same display
  form as show; a search over the items' texts with the count of matches
  and buttons (Enter, Shift+Enter) to step through them, matching as find
  matches; the arrow keys, Home, End, Enter and space to move through the
  tree and open or close categories; and a chart of the categories by the
  count and the total size of their own items. A file that loads only in
  part, a copy used in its place, or damage that check finds in FILE or
  FILE.bak puts a banner above the tree with check's lines (which blocks
  are missing, and why).
  The page renders only the rows in view, so that a history of a million
  items stays usable (see doc/tool.md for its size and speed).

  Every text of the history is shown as text: nothing in it can add
  markup or run in the page.

-o PAGE, --output PAGE
  Writes the page to PAGE instead of standard output (never to the
  history or its copy), once the history is known to load.

EXIT STATUS
  0 when the page was written and the history is sound, 1 when the page
  shows a banner (a copy used, blocks missing, damage found), 2 when
  FILE cannot be read or PAGE cannot be written.

EXAMPLE
  $ taskhist view history.dat -o history.html)"},
    {"recover",
     "Rescue what can be read from a damaged history file",
     {{"DAMAGED OUT", "rescue every readable block of a damaged file"},
      {"--from-copy FILE", "restore FILE from its sound copy FILE.bak"},
      {"--from-kept KEPT FILE", "put a kept file back in the place of FILE and FILE.bak"}},
     [](CLI::App* c, Args& a) {
       // The three usages of recover share this argument: it is the damaged file to read in a
       // rescue, and the file to restore with --from-copy or --from-kept. All three need it, so it
       // is the one argument that the parser itself requires.
       add_file(c, &a.file, "DAMAGED", "the damaged history file (only read, unless --from-copy)");
       // Optional to the parser, because the two restoring forms take no OUT; whether it has to be
       // there depends on the options, and the run function below decides that. As the second
       // positional it gets the second plain word: in "recover broken.dat saved.dat" that is
       // saved.dat. It shares a.output with the --output of export and view.
       c->add_option("OUT", a.output, "the history file to write (with OUT.bak)")->type_name("");
       // Counts for the rescue into OUT: run_recover is the one call below that is given a.force.
       c->add_flag("--force", a.force,
                   "replace OUT and OUT.bak if they exist (keeping them as OUT.kept)");
       // A switch without a value, since the name of the copy follows from DAMAGED. --from-kept
       // needs a name because several kept files can lie beside one history.
       c->add_flag("--from-copy", a.from_copy,
                   "restore DAMAGED from its sound copy DAMAGED.bak (the damaged file is kept "
                   "as DAMAGED.damaged); no OUT");
       // An option with a value: CLI11 takes the word after it as KEPT and leaves the next one to
       // DAMAGED. "recover --from-kept history.dat.kept history.dat" gives a.from_kept =
       // history.dat.kept and a.file = history.dat, with a.output empty. Whether KEPT is a kept
       // file of DAMAGED is found out later, by pick_kept, once the history's lock is held.
       c->add_option("--from-kept", a.from_kept,
                     "put the kept file KEPT of DAMAGED in the place of DAMAGED and "
                     "DAMAGED.bak, keeping those as kept files; no OUT")
           ->type_name("KEPT");
     },
     [](const Args& a) {
       // All three forms work on files by name, so this is checked ahead of the choice between
       // them.
       require_file_name(a.file, "recover");
       // a.output is empty in the two restoring forms, and also when OUT was forgotten, so this
       // check has to let an empty name pass. A forgotten OUT is reported further down, with a
       // message that says what to give.
       require_file_name(a.output, "recover");
       // An empty a.from_kept means that the option was not given. This form is looked at first,
       // and its branch ends in a return or a failure, so the code after it runs only without a
       // KEPT.
       if (!a.from_kept.empty()) {
         // Without this test --from-copy would be dropped silently, since this branch returns
         // before a.from_copy is looked at again. It stands before the test of OUT, so a command
         // line with both mistakes is told of the two options first.
         if (a.from_copy) fail(kExitUsage, "give --from-copy or --from-kept, not both");
         // In "recover --from-kept history.dat.kept history.dat saved.dat" the last word lands in
         // a.output. It is refused and not ignored, because such a line expects saved.dat to be
         // written, while this form replaces history.dat itself.
         if (!a.output.empty())
           fail(kExitUsage, "--from-kept takes no OUT (it restores DAMAGED itself)");
         // The history goes first and the kept file second, the reverse of their order on the
         // command line. Both are strings, so a swap would compile and make the kept file the one
         // to be replaced.
         return run_restore_from_kept(a.file, a.from_kept);
       }
       if (a.from_copy) {
         // OUT is refused here as with --from-kept: the file that gets the copy's bytes is
         // DAMAGED, and a name given as OUT would never be written.
         if (!a.output.empty())
           fail(kExitUsage, "--from-copy takes no OUT (it restores DAMAGED itself)");
         return run_restore_from_copy(a.file);
       }
       // What is left is the rescue, the one form that writes to a place of its own, so from here
       // on OUT must be there. The parser cannot ask for it, because the same argument is a
       // mistake in the other two forms.
       if (a.output.empty()) fail(kExitUsage, "OUT is required (or give --from-copy)");
       // DAMAGED and OUT go on in the order of the command line. The status that comes back can
       // tell of damage found even when OUT was written.
       return run_recover(a.file, a.output, a.force);
     },
     R"(
DESCRIPTION
  Reads DAMAGED (only reads it) block by block with the loader's own block
  reader, like loading, but does not stop at a broken block: after one it
  looks for the next "item=" line and reads on from there, to the end of
  the file, whatever the node count says. A block counts as readable when
  its line parses, its record is there in full and its record is within
  the limits of its fields (for an older format, as loading converts it).
  Each readable block is attached to its parent when the parent is an
  earlier readable category; otherwise it goes into a category with the
  key and name "recovered", added last under the root. When the root's
  block is lost, the library's default root record is used. The tree is
  written to OUT and OUT.bak (format 02.05) through the exports, uids
  included, and the report lists what was saved and what was lost (with
  file offsets).

  A wrong check value cannot say which record changed: records that are
  within their limits are kept as they are, and the report says so. The
  report gives each damaged stretch in bytes with the blocks seen in it
  (at least that many were lost: a block whose line is broken has nothing
  to count), or, when it is the only damaged stretch, the number that the
  header's node count leaves unsaved; then the header's node count against
  the blocks saved, and one line for a run of blocks moved for one reason.
  A file cut short (its last block runs past its end) is said to be so,
  with the offset where it ends and the number of blocks missing.

--from-copy
  "taskhist recover --from-copy FILE" restores a FILE that does not load
  (or is missing) from its copy FILE.bak when that loads, and a FILE that
  loads only in part when the copy loads whole: the copy's bytes are
  written to a new file beside FILE (where FILE's links lead) and
  committed with FILE's mode, the damaged file gets the name FILE.damaged
  (or FILE.damaged-2, ...) and the new file takes FILE's place in one step,
  the folder committed. It does all of this under the history's lock
  FILE.lock, held exclusive from its first look at the files, as a save
  of the library holds it: a host's save that is running ends first (5 s
  at most, else nothing is done, exit 2), and one that starts meanwhile
  waits until FILE is restored. Nothing is lost: the damaged file stays
  for "taskhist recover FILE.damaged OUT". A FILE that loads whole is left
  alone. When there is nothing to restore from, the message names a kept
  file beside FILE (one that loads whole first).

--from-kept
  "taskhist recover --from-kept KEPT FILE" puts the kept file KEPT of
  FILE (one of those that taskhist check FILE lists) back in the place
  of both FILE and FILE.bak, so that they carry its save count and init
  loads it. Only a kept file
  that loads whole is taken back (recover KEPT OUT rescues what can be
  read of another). Its bytes are written to new files beside FILE and
  FILE.bak (where their links lead), committed with FILE's mode; the two
  files they replace are kept in turn, as a save keeps a file (FILE.kept,
  the kept ones before it moving on to FILE.kept.1 and FILE.kept.2, the
  oldest dropped; the copy's to FILE.bak.kept, unless it holds what FILE
  does), and the new files take their places, each in one step. All of
  it under the history's lock held exclusive, as for --from-copy; stop
  the host first, which would otherwise save the tree it holds over the
  files again.

KEPT FILES
  Before a save writes over a file that was not loaded whole, the library
  moves it aside to FILE.kept (older ones to FILE.kept.1 and FILE.kept.2,
  the oldest dropped; FILE.bak's to FILE.bak.kept, ...), which init never
  loads; taskhist check and stat list them. To take a history back from
  one that loads whole, with the host stopped: "taskhist recover
  --from-kept FILE.kept FILE" (above). Of one that does not, "taskhist
  recover FILE.kept OUT" writes its readable blocks to OUT and OUT.bak,
  which then take the place of FILE and FILE.bak together, moved with
  the host stopped (OUT in the place of FILE alone is not enough while
  FILE.bak carries a higher save count: init would load the copy).

EXIT STATUS
  0 when everything was saved (DAMAGED had no damage, or its copy gave
  back every block it lost) or DAMAGED was restored from its copy or a
  kept file, 1 when damage was found (OUT holds what could be saved), the
  copy does not load or the kept file does not load whole, 2 when DAMAGED
  cannot be read, KEPT is not a kept file of it, OUT exists (give
  --force) or OUT cannot be written, 3 when the library refuses a block,
  4 when memory runs out.

EXAMPLE
  $ taskhist recover broken.dat saved.dat
  broken.dat: format 02.05, node count 11, 10 readable blocks, check value does not match
  lost: offsets 611 to 722 (111 bytes, at least 1 block): block at offset 611: the
  record runs past the end of the file
  the header counts 11 nodes: 1 of them could not be saved
  moved to "recovered": block at offset 722: parent 00000005 was not saved
  saved 10 blocks (7 categories, 3 items); 1 placed under "recovered"
  wrote saved.dat and saved.dat.bak)"},
    {"upgrade",
     "Rewrite a file of an older format as format 02.05",
     {{"FILE", "rewrite a file of an older format as format 02.05"}},
     [](CLI::App* c, Args& a) {
       // There is no argument for another target: the history is rewritten under its own name, and
       // its copy with it.
       add_file(c, &a.file, "FILE", "the history file (FILE and FILE.bak are rewritten)");
     },
     [](const Args& a) {
       // run_upgrade scans FILE and FILE.bak, rewrites them and reads them back, so it needs a
       // name to which .bak can be added; standard input has none.
       require_file_name(a.file, "upgrade");
       // The status is also success when nothing was written because both files load in the
       // current format already.
       return run_upgrade(a.file);
     },
     R"(
DESCRIPTION
  Loads FILE with init, which converts the records of an older format in
  memory (format 00.05: items gain value2 = 0 and value3 = 0xffffffff;
  01.05: items gain value3 = 0xffffffff; other versions: records cut to
  the size their own lengths give), and writes FILE and FILE.bak in the
  current format 02.05 with flush_to_disk. A file already in format 02.05
  is left as it is, unless its copy does not load or is missing: then both
  files are written, and upgrade says that it rewrote the copy. A FILE that
  does not load is left alone (see recover).

EXIT STATUS
  0 when both files are in format 02.05, 1 when FILE does not load,
  2 when a file cannot be read or written.

EXAMPLE
  $ taskhist upgrade old.dat
  old.dat: format 01.05, 11 nodes
  wrote old.dat and old.dat.bak in format 02.05 (3 item records converted))"},
    {"help",
     "Print the help of taskhist or of one command",
     {{"[COMMAND]", "this text, or the details of one command"}},
     [](CLI::App* c, Args& a) {
       // Shares a.text with the TEXT of find. It is optional: without a word a.text stays empty,
       // which leaves the general help to be printed. The word is not compared with the table
       // during parsing. run_help takes the Args itself, so this row names the function where the
       // others have a lambda.
       c->add_option("COMMAND", a.text, "the command to describe")->type_name("");
     },
     run_help,
     R"(
DESCRIPTION
  "taskhist help" prints what "taskhist --help" prints; "taskhist help
  COMMAND" what "taskhist COMMAND --help" prints.

EXAMPLE
  $ taskhist help recover)"},
};

}  // namespace

// The count is worked out from the array, so a new row is listed and found without a number to
// keep up to date. The array has static storage, so pointers to its rows stay good until the
// program ends.
CommandTable commands() { return {kCommands, sizeof kCommands / sizeof kCommands[0]}; }

// Returns the row whose name equals `name` in full, or null, which the caller has to test for.
// Neither a prefix nor another case is accepted: "rec" and "Show" find nothing. The rows are tried
// in the order of the table and the first match ends the search, so names have to be distinct: a
// second row of the same name would never be reached.
const Command* find_command(const std::string& name) {
  for (const Command& c : commands()) {
    // c has to stay a reference to the row in the table. Were it a copy, this would be the address
    // of a loop variable that is gone once the function returns.
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Points to a constant that lives as long as the program, so the caller has nothing to free.
const char* tool_summary() { return kToolSummary; }

// The command list: the arguments in a column of 19, or on a line of
// their own when longer.
std::string tool_details() {
  // The list is built from the rows at each call, so it cannot fall behind the table. kToolBefore
  // ends with an empty line, which sets the heading COMMANDS apart from the text above it.
  std::string text = std::string(kToolBefore) + "COMMANDS\n";
  for (const Command& c : commands()) {
    // A command gets one entry for each of its usages, with its name repeated: recover has three,
    // for the rescue, --from-copy and --from-kept.
    for (const Usage& u : c.usage) {
      // An unfilled entry has a null pointer here and takes no line. It has to be passed over
      // before the next step, since appending a null const char* to a std::string is undefined
      // behaviour.
      if (u.arguments == nullptr) continue;
      // The two spaces of indentation count towards the width: "  demo [FILE]" is 2 + 4 + 1 + 6 =
      // 13 characters.
      std::string line = std::string("  ") + c.name + " " + u.arguments;
      // Descriptions start after 23 characters with at least two spaces before them, so a line of
      // up to 21 characters is padded and a longer one is broken. "  demo [FILE]" has 13 and gets
      // 10 spaces; "  check FILE [--json]" has 21 and gets 2; "  recover --from-copy FILE" has 26,
      // so its description goes on the next line behind 23 spaces. The test also guards the
      // subtraction, which is unsigned and would wrap to a huge count for a line longer than 23.
      line +=
          line.size() + 2 > 23 ? "\n" + std::string(23, ' ') : std::string(23 - line.size(), ' ');
      text += line + u.what + "\n";
    }
  }
  return text + kToolAfter;
}

}  // namespace taskhist
