/*
 * Checks the table that maps 64-bit ids to values: lookups, iteration in the order added, values
 * that stay at their address, and copying, moving and clearing. A large set of unfavourable ids
 * makes the table grow many times while pointers into it are held.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/library/id_table.h"

namespace {

using library::IdTable;

// Ids as they come: real path hashes, small test ids, and ids alike in their low or high
// bits, which a plain mask of the id would pile into a few slots.
std::vector<uint64_t> awkward_ids() {
  // Zero and the highest value are ordinary ids, so the table cannot use either alone as its sign
  // for an empty slot.
  std::vector<uint64_t> ids = {0, 1, 2, 3, 0x678e31f10ba7378bULL, 0xea6da18db455f6baULL, ~uint64_t{0}};
  // The low 32 bits are all zero, so masking the id would send all 3000 to slot 0.
  for (uint64_t i = 1; i <= 3000; ++i) ids.push_back(i << 32);
  for (uint64_t i = 1; i <= 3000; ++i) ids.push_back(i * 0x10000 + 0xABCD);
  return ids;
}

TEST(IdTable, FindsEveryIdKeepsTheOrderAddedAndNeverMovesAValue) {
  const std::vector<uint64_t> ids = awkward_ids();
  IdTable<std::string> table;
  std::vector<const std::string*> places;
  for (uint64_t id : ids) {
    auto [it, fresh] = table.emplace(id, "v" + std::to_string(id));
    ASSERT_TRUE(fresh) << id;
    // Taken while the table is still growing and compared after the last id is in.
    places.push_back(&it->second);
  }
  ASSERT_EQ(table.size(), ids.size());
  size_t i = 0;
  for (const auto& [id, value] : table) {
    ASSERT_EQ(id, ids[i]);
    EXPECT_EQ(&value, places[i]) << "moved while the table grew";
    ++i;
  }
  for (uint64_t id : ids) {
    auto it = table.find(id);
    ASSERT_NE(it, table.end()) << id;
    EXPECT_EQ(it->second, "v" + std::to_string(id));
  }
  // Near misses: one past each run of small and shifted ids, the second series at i = 0, and a
  // present id with its lowest bit changed.
  const uint64_t absent[] = {4, 3001ULL << 32, 0xABCD, 0x678e31f10ba7378aULL};
  for (uint64_t id : absent) {
    EXPECT_EQ(table.find(id), table.end()) << id;
    EXPECT_EQ(table.count(id), 0u);
  }
}

TEST(IdTable, AddsOnlyWhatIsMissingAndTellsUnknownIds) {
  IdTable<std::string> table;
  EXPECT_EQ(table.find(7), table.end());  // empty, nothing allocated
  EXPECT_TRUE(table.emplace(7, std::string("first")).second);
  auto [it, fresh] = table.emplace(7, std::string("second"));
  EXPECT_FALSE(fresh);
  EXPECT_EQ(it->second, "first");
  // Without a value the new one is default-made, here an empty string.
  EXPECT_EQ(table.try_emplace(9).first->second, "");
  table[11] = "eleven";
  EXPECT_EQ(table.at(11), "eleven");
  EXPECT_THROW(table.at(12), std::out_of_range);
  // Ids 7, 9 and 11. Neither the refused second 7 nor the failed lookup of 12 added anything.
  EXPECT_EQ(table.size(), 3u);

  // A value made from another of the same table while that table grows.
  IdTable<std::string> big;
  big[1] = "one";
  // The argument refers to a value inside the table, so growing must not invalidate it before the
  // new value is made.
  for (uint64_t id = 2; id < 2000; ++id) big.emplace(id, big.at(id - 1));
  EXPECT_EQ(big.at(1999), "one");
}

TEST(IdTable, CopiesAreEqualWhateverTheOrderAndApartFromTheOriginal) {
  IdTable<std::string> a, b;
  for (uint64_t id = 1; id <= 600; ++id) a.emplace(id * 977, std::to_string(id));
  // The same pairs in reverse: equality goes by id and value, although iteration order differs.
  for (uint64_t id = 600; id >= 1; --id) b.emplace(id * 977, std::to_string(id));
  EXPECT_TRUE(a == b);

  IdTable<std::string> copy = a;
  copy.at(977) = "changed";
  EXPECT_EQ(a.at(977), "1");
  EXPECT_FALSE(a == copy);
  // Assigning over a filled table has to replace the changed value, not keep what is there.
  copy = a;
  EXPECT_TRUE(a == copy);

  IdTable<std::string> moved = std::move(copy);
  EXPECT_EQ(moved.size(), 600u);
  // The table promises that a moved-from one is empty, which is why it may be read here.
  EXPECT_TRUE(copy.empty());
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // After clear no old slot may still lead to a value, and the table must take new ids again.
  EXPECT_EQ(moved.find(977), moved.end());
  moved.emplace(5, std::string("again"));
  EXPECT_EQ(moved.at(5), "again");
}

}  // namespace
