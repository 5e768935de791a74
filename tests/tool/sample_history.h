// The sample history of the tool's tests, written through the library's
// exports: th_testfile's "sample" and the seeds of the tool's fuzz
// targets.
#ifndef TASKHISTORY_TESTS_TOOL_SAMPLE_HISTORY_H
#define TASKHISTORY_TESTS_TOOL_SAMPLE_HISTORY_H

#include <cstdint>
#include <cstring>
#include <string>

#include "taskhistory.h"

namespace sample_history {

inline void set(uint32_t* len, uint8_t* data, const std::string& v) {
  *len = static_cast<uint32_t>(v.size());
  std::memcpy(data, v.data(), v.size());
}

inline NodeId add_category(NodeId parent, const std::string& name, const std::string& key) {
  CategoryInfo c{};
  set(&c.name_len, c.name, name);
  set(&c.key_len, c.key, key);
  c.flag = 7;
  return add_category_to_category(parent, &c) == 0 ? c.id : 0;
}

inline NodeId add_item(NodeId parent, const std::string& text1, const std::string& text2,
                       const std::string& text4 = "") {
  ItemInfo it{};
  set(&it.text1_len, it.text1, text1);
  set(&it.text2_len, it.text2, text2);
  set(&it.text4_len, it.text4, text4);
  set(&it.code1_len, it.code1, "C1");
  set(&it.text8_len, it.text8, std::string("nul\0tab\tend", 11));
  for (uint32_t i = 0; i < 7; ++i) it.block1[i] = 0x01010101u * (i + 1);
  for (uint32_t i = 0; i < 15; ++i) it.block2[i] = 0xfffffff0u + i;
  it.value1 = 123456;
  it.value2 = 0x80000000u;
  it.value3 = 0x12345678u;
  return add_item_to_category(parent, &it) == 0 ? it.id : 0;
}

// Writes the sample to `path` and its copy: GBK names (one with bytes no
// platform decodes), 8-bit texts that are not UTF-8, a full text3, an odd
// uid, mixed children (item, category, item), all numbers. Returns
// flush_to_disk's result.
inline int write(const std::string& path) {
  init(path.c_str(), static_cast<uint32_t>(path.size()));
  NodeId root = get_root_info(nullptr);
  NodeId downloading = get_category_info(root, 0, nullptr);
  add_item(downloading, "http://example.com/a.zip", "a.zip", "\xd2\xf4\xc0\xd6");
  NodeId mixed = add_category(downloading, "\xd6\xd0\xce\xc4\xff\xaa\xa1", "mixed/key");
  add_item(downloading, "http://example.com/b.bin", std::string("b\x80\xfe\x01.bin"));
  ItemInfo big{};
  big.text3_len = TH_TEXT3_CAP;
  std::memset(big.text3, 'x', TH_TEXT3_CAP);
  add_item_to_category(mixed, &big);
  big.uid_len = 5;
  std::memcpy(big.uid, "\x01\xff uid", 5);
  update_item_info(&big);
  add_item(get_category_info(root, 1, nullptr), "ftp://example.org/setup.exe", "setup.exe");
  int rc = flush_to_disk();
  uninit();
  return rc;
}

}  // namespace sample_history

#endif  // TASKHISTORY_TESTS_TOOL_SAMPLE_HISTORY_H
