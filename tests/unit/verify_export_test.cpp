// verify_data: the fixed mode on the caller's records (also without a
// store) and the packed mode on the records that nodes hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "api_test_support.h"
#include "historyfile/check_value.h"

namespace th_test {
namespace {

using VerifyTest = StoreTest;

// An address that must never be read.
const void* const kUnreadable = reinterpret_cast<const void*>(uintptr_t{1});

TEST(VerifyFixedTest, ChecksSizeThenLengthsWithoutAStore) {
  ASSERT_EQ(th::the_store(), nullptr);
  CategoryInfo c{};
  EXPECT_EQ(verify_data(0, 0, &c, sizeof c), 0);
  EXPECT_EQ(verify_data(0, 0, &c, sizeof c - 1), -1);
  // ItemInfo's size is wrong for kind 0, so the call must fail on the size alone. Reading the
  // record first would touch address 1 and crash the test.
  EXPECT_EQ(verify_data(0, 0, kUnreadable, sizeof(ItemInfo)), -1);
  c.name_len = 256;
  EXPECT_EQ(verify_data(0, 0, &c, sizeof c), 0);
  c.name_len = 257;
  EXPECT_EQ(verify_data(0, 0, &c, sizeof c), -3);
  ItemInfo i{};
  EXPECT_EQ(verify_data(0, 1, &i, sizeof i), 0);
  // Kind 5 is checked as an item, so a category's size gives the item size code -6, not -1.
  EXPECT_EQ(verify_data(0, 5, &i, sizeof(CategoryInfo)), -6);
  i.code2_len = 21;
  EXPECT_EQ(verify_data(0, 1, &i, sizeof i), -19);
  // code2_len is still 21 from the step above, so two lengths are now over their limits and the
  // earlier test wins: -8, not -19. The value also shows that lengths compare as unsigned; read as
  // signed it would be -1 and pass.
  i.text1_len = 0xFFFFFFFFu;
  EXPECT_EQ(verify_data(0, 1, &i, sizeof i), -8);
}

TEST(VerifyFixedTest, ANullRecordGivesTheSizeCodeOfItsKind) {
  EXPECT_EQ(verify_data(0, 0, nullptr, sizeof(CategoryInfo)), -1);
  EXPECT_EQ(verify_data(0, 1, nullptr, sizeof(ItemInfo)), -6);
  EXPECT_EQ(verify_data(0, -3, nullptr, 0), -6);
}

// The lengths set here sit exactly on their limits (1024, 8192 and 20), so a stored record must
// pass at the boundary. With a nonzero mode the last argument is a node id instead of a size, and
// the record pointer is ignored, hence kUnreadable.
TEST_F(VerifyTest, RecordsStoredByTheExportsPass) {
  CategoryInfo c = category("c");
  c.path_len = 1024;
  ASSERT_EQ(add_category_to_category(root_, &c), 0);
  ItemInfo i = item("i");
  i.text3_len = 8192;
  i.code2_len = 20;
  ASSERT_EQ(add_item_to_category(c.id, &i), 0);
  EXPECT_EQ(verify_data(1, 0, kUnreadable, c.id), 0);
  EXPECT_EQ(verify_data(-1, 9, kUnreadable, i.id), 0);
  CategoryInfo root{};
  // Keep this call ahead of the root check: in the next test, whose body makes no such call, root_
  // gives the size code like a node without a record.
  ASSERT_EQ(get_root_info(&root), 0);
  EXPECT_EQ(verify_data(2, 0, nullptr, root_), 0);
}

TEST_F(VerifyTest, NoLiveNodeOrNoRecordGivesTheSizeCode) {
  const NodeId gone = add_item(root_, "gone");
  ASSERT_EQ(delete_item(gone), 0);
  const NodeId bare = raw_child(root_, 1);
  for (NodeId id : {NodeId{0}, gone, kNeverHandedOut, bare, root_}) {
    EXPECT_EQ(verify_data(1, 0, nullptr, id), -23) << id;
    EXPECT_EQ(verify_data(1, 1, nullptr, id), -37) << id;
  }
}

// Replaces the record of node `id` with the bytes given.
void store_bytes(NodeId id, const std::vector<uint8_t>& bytes) {
  th::Store& s = *th::the_store();
  uint8_t* buf = s.new_record(static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(buf, nullptr);
  std::memcpy(buf, bytes.data(), bytes.size());
  // The check value is computed over the new bytes, so it agrees with them and the lengths inside
  // the record are the only thing wrong.
  s.set_record(s.lookup(id), buf, static_cast<uint32_t>(bytes.size()),
               th::record_fcs(buf, bytes.size()));
}

// Returns a copy, so the bytes stay usable after store_bytes replaces the node's record. The node
// must be live and hold a record.
std::vector<uint8_t> stored_bytes(NodeId id) {
  uint32_t size = 0;
  const uint8_t* rec = th::Store::get_record(th::the_store()->lookup(id), &size);
  return std::vector<uint8_t>(rec, rec + size);
}

// The caller must keep at + 4 within the vector; nothing here checks it.
void put_word(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  std::memcpy(bytes->data() + at, &value, 4);
}

TEST_F(VerifyTest, PackedRecordsThatLieAreReported) {
  const NodeId c = add_cat(root_, "c");
  const NodeId i = add_item(root_, "i");
  const std::vector<uint8_t> cat = stored_bytes(c), itm = stored_bytes(i);
  std::vector<uint8_t> longer = cat;
  longer.push_back(0);
  store_bytes(c, longer);
  EXPECT_EQ(verify_data(1, 0, nullptr, c), -23);
  longer = itm;
  longer.push_back(0);
  store_bytes(i, longer);
  EXPECT_EQ(verify_data(1, 1, nullptr, i), -37);
  std::vector<uint8_t> bad_uid = cat;
  // Offset 0 holds uid_len, whose limit is 20. The limit is tested before the total size, so 21
  // gives -19 although the size no longer fits the lengths either.
  put_word(&bad_uid, 0, 21);
  store_bytes(c, bad_uid);
  EXPECT_EQ(verify_data(1, 0, nullptr, c), -19);
  std::vector<uint8_t> past_end = cat;
  // Offset 24 is the 4-byte uid_len word plus a 20-byte uid. 255 is within the limit of 256, so
  // the name's own code -20 does not apply and the size code is due.
  put_word(&past_end, 24, 255);  // name_len: path_len would lie past the end
  store_bytes(c, past_end);
  EXPECT_EQ(verify_data(1, 0, nullptr, c), -23);
  store_bytes(c, cat);
  EXPECT_EQ(verify_data(1, 0, nullptr, c), 0);
  EXPECT_EQ(verify_data(1, 1, nullptr, c), -37);  // checked as the kind asked for
}

}  // namespace
}  // namespace th_test
