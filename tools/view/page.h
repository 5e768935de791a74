// taskhist view: one self-contained HTML page of a history's tree. The
// page is view/page.html with view/page.css and view/page.js inline
// (embedded into the tool when it is built, view_assets.h) and the
// history's data as one JSON document in a script element of type
// application/json, which the page's script reads; it loads nothing else.
//
// The data holds the tree that loading the file builds (walk_saved_tree,
// the same nodes and order that show gives), every text in show's display
// form, compactly: the shape as one string ('c' opens a category, 'i' is
// an item, ')' closes the category opened last) and each field as one
// column, the texts of all categories or all items joined by line feeds
// (a display text never holds a control character). Sizes (value1) are
// numbers. The page renders only the rows that are in view.
#ifndef TASKHIST_VIEW_PAGE_H
#define TASKHIST_VIEW_PAGE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reading/history.h"

namespace taskhist {

// Appends `text` (UTF-8) as a JSON string that may stand inside an HTML
// script element: '"' and '\' escaped, every control character (U+0000
// to U+001F, DEL) as \uXXXX or its short form (\n, \t, ...), and "<",
// ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028 and
// \u2029, so that no text can end the element, open a comment in it or
// end a line of a script that reads it. Bytes that are not UTF-8 are
// written as U+FFFD (display forms are always UTF-8).
void append_script_json(std::string* out, std::string_view text);

// What the page says above the tree when the history is not whole: a
// title, a line per problem and how many more lines were left out.
// Empty title: nothing to say.
struct PageBanner {
  std::string title;
  std::vector<std::string> lines;
  uint64_t more = 0;
};

// The banner of `source`: that the copy was used in place of the file
// (its warning), that blocks of the file are not in the tree shown, and
// check's report of the history's two files (check_file) when either is
// not sound. Standard input, which has no copy and cannot be read again,
// lists the blocks missing from the scan instead. At most kBannerLines
// lines.
constexpr size_t kBannerLines = 200;
PageBanner page_banner(const HistorySource& source);

// Writes the page of `source`'s tree to out() (output.h): the page, the
// banner and the data. Walks the tree once; memory holds the columns of
// the data (about the size of the history's texts) until they are written.
void write_page(const HistorySource& source, const PageBanner& banner);

}  // namespace taskhist

#endif  // TASKHIST_VIEW_PAGE_H
