// The files of the page of taskhist view (page.html, page.css, page.js in
// this folder), embedded into the tool when it is built (embed.cmake
// writes their bytes into view_assets.cpp of the build folder).
#ifndef TASKHIST_VIEW_ASSETS_H
#define TASKHIST_VIEW_ASSETS_H

#include <string_view>

namespace taskhist::view_assets {

// The page with the marks @NONCE@, @STYLE@, @DATA@ and @SCRIPT@ where the
// nonce of its Content-Security-Policy, page_css(), the data and
// page_js() go.
std::string_view page_html();
std::string_view page_css();
std::string_view page_js();

}  // namespace taskhist::view_assets

#endif  // TASKHIST_VIEW_ASSETS_H
