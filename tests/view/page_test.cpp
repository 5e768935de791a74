// Tests of the page that taskhist view writes, in this process: how the
// data is escaped for its script element, that the page's own files can
// stand inline, and the page of a history whose texts try to end the
// script element or add markup. The page in a browser: view_browser_test.js.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "taskhistory.h"
#include "temp_folder.h"
#include "text/output.h"
#include "text/record_json.h"
#include "text/text_form.h"
#include "view/page.h"
#include "view/view_assets.h"

namespace {

struct EscapeCase {
  std::string text;
  std::string json;
};

TEST(ViewPage, TextsAreEscapedSoThatNoneCanEndTheScriptElement) {
  const std::vector<EscapeCase> cases = {
      {"plain text", "plain text"},
      {"</script><script>alert(1)</script>",
       "\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"},
      {"<!-- a & b -->", "\\u003c!-- a \\u0026 b --\\u003e"},
      {"quote \" backslash \\ slash /", "quote \\\" backslash \\\\ slash /"},
      {std::string("nul\0tab\tlf\ncr\rdel\x7f", 18), "nul\\u0000tab\\tlf\\ncr\\rdel\\u007f"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"\xe6\xad\xa3\xe5\x9c\xa8 \xf0\x9f\x98\x80", "\xe6\xad\xa3\xe5\x9c\xa8 \xf0\x9f\x98\x80"},
      {"cut \xe6\xad", "cut \\ufffd\\ufffd"},
      {"\xff\xc0\xaf", "\\ufffd\\ufffd\\ufffd"},
  };
  for (const EscapeCase& c : cases) {
    std::string json;
    taskhist::append_script_json(&json, c.text);
    EXPECT_EQ(json, c.json) << c.text;
    // What a JSON reader makes of it is the text (invalid bytes aside).
    if (taskhist::is_valid_utf8(c.text)) {
      EXPECT_EQ(taskhist::Json::parse("\"" + json + "\"").get<std::string>(), c.text) << c.text;
    }
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ViewPage, ThePagesOwnFilesCanStandInline) {
  const std::string html(taskhist::view_assets::page_html());
  const std::string css = lower(std::string(taskhist::view_assets::page_css()));
  const std::string js = lower(std::string(taskhist::view_assets::page_js()));
  for (const char* mark : {"@DATA@", "@STYLE@", "@SCRIPT@"}) EXPECT_EQ(count_of(html, mark), 1u);
  EXPECT_EQ(count_of(html, "@NONCE@"), 4u);  // the policy (twice), the style and the script
  EXPECT_EQ(count_of(css, "</style"), 0u);
  EXPECT_EQ(count_of(js, "</script"), 0u);
  EXPECT_EQ(count_of(js, "<!--"), 0u);
  EXPECT_EQ(count_of(js, "<script"), 0u);
  // The page's script builds text nodes only.
  EXPECT_EQ(count_of(js, "innerhtml"), 0u);
  EXPECT_EQ(count_of(js, "outerhtml"), 0u);
  EXPECT_EQ(count_of(js, "insertadjacenthtml"), 0u);
  EXPECT_EQ(count_of(js, "document.write"), 0u);
}

void set(uint32_t* len, uint8_t* data, const std::string& v) {
  *len = static_cast<uint32_t>(v.size());
  std::memcpy(data, v.data(), v.size());
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The texts of one column of the page's data.
std::vector<std::string> column(const taskhist::Json& group, const char* field) {
  std::vector<std::string> texts;
  std::stringstream s(group.at(field).get<std::string>());
  for (std::string line; std::getline(s, line, '\n');) texts.push_back(line);
  return texts;
}

TEST(ViewPage, HostileTextsStayInsideTheData) {
  th_test::TempFolder dir("view_page_");
  const std::string history = dir.file("h.dat");
  const std::string name = "</script><script>window.x=1</script>";
  const std::string key = "<!--<script>";
  const std::string text1 = "</SCRIPT ><img src=x onerror=alert(1)>\xe2\x80\xa8'\"&amp;";
  const std::string text2 = std::string("ctl\0\x1b[31m\x7f", 10);
  ASSERT_EQ(init(history.c_str(), static_cast<uint32_t>(history.size())), -4);
  CategoryInfo c{};
  set(&c.name_len, c.name, name);
  set(&c.key_len, c.key, key);
  ASSERT_EQ(add_category_to_category(static_cast<NodeId>(get_root_info(nullptr)), &c), 0);
  ItemInfo it{};
  set(&it.text1_len, it.text1, text1);
  set(&it.text2_len, it.text2, text2);
  it.value1 = 42;
  ASSERT_EQ(add_item_to_category(c.id, &it), 0);
  ASSERT_EQ(flush_to_disk(), 0);
  uninit();

  const std::string page_file = dir.file("h.html");
  EXPECT_EQ(taskhist::run_view(history, page_file), 0);
  ASSERT_TRUE(taskhist::finish_output());
  const std::string page = read_all(page_file);
  // The data's element and the script's, and no other script element.
  EXPECT_EQ(count_of(lower(page), "</script"), 2u);
  EXPECT_EQ(count_of(lower(page), "<script"), 2u);
  const std::string open = "<script type=\"application/json\" id=\"history-data\">";
  const size_t from = page.find(open);
  ASSERT_NE(from, std::string::npos);
  const size_t to = page.find("</script>", from);
  const std::string data = page.substr(from + open.size(), to - from - open.size());
  for (const char* part : {"<", ">", "&", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    EXPECT_EQ(count_of(data, part), 0u) << part;
  }
  for (char ch : data) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a control character";

  // The texts come back in show's display form.
  const taskhist::Json j = taskhist::Json::parse(data);
  // The category added last under the default tree's root, with its item.
  const std::string shape = j.at("shape").get<std::string>();
  EXPECT_EQ(shape.substr(shape.size() - 4), "ci))");
  EXPECT_EQ(column(j.at("categories"), "name").back(),
            taskhist::display_text(name, taskhist::TextSort::Gbk));
  EXPECT_EQ(column(j.at("categories"), "key").back(), key);
  EXPECT_EQ(j.at("items").at("text1").get<std::string>(), text1);
  EXPECT_EQ(j.at("items").at("text2").get<std::string>(), "ctl\\x00\\x1b[31m\\x7f");
  EXPECT_EQ(j.at("items").at("value1"), taskhist::Json::array({42}));
  EXPECT_TRUE(j.at("banner").is_null());
}

}  // namespace
