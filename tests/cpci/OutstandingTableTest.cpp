// The outstanding table: ids in and out, long ids, replacement, growth.

#include <string>

#include <gtest/gtest.h>

#include "cpci/OutstandingTable.h"

namespace {

int groupA;
int groupB;

TEST(OutstandingTableTest, EntersFindsReplacesAndRemovesIds) {
  OutstandingTable table;
  const std::string longId(100, '7');  // past the text kept in the entry
  bool replaced = true;
  ASSERT_TRUE(table.put("268435456", &groupA, &replaced));
  EXPECT_FALSE(replaced);
  ASSERT_TRUE(table.put(longId.c_str(), nullptr, &replaced));
  EXPECT_FALSE(replaced);
  EXPECT_EQ(2, table.size);
  EXPECT_EQ(&groupA, table.get("268435456"));
  // A task's mark is neither NULL nor a group record.
  const void* mark = table.get(longId.c_str());
  EXPECT_NE(nullptr, mark);
  EXPECT_NE(static_cast<const void*>(&groupA), mark);
  EXPECT_EQ(nullptr, table.get("26843545"));
  EXPECT_FALSE(table.contains("2684354560"));

  ASSERT_TRUE(table.put("268435456", &groupB, &replaced));
  EXPECT_TRUE(replaced);
  EXPECT_EQ(2, table.size);
  EXPECT_EQ(&groupB, table.get("268435456"));

  EXPECT_TRUE(table.remove(longId.c_str()));
  EXPECT_FALSE(table.remove(longId.c_str()));
  EXPECT_FALSE(table.contains(longId.c_str()));
  EXPECT_EQ(1, table.size);
  EXPECT_FALSE(table.remove(nullptr));
  EXPECT_EQ(nullptr, table.get(nullptr));
}

TEST(OutstandingTableTest, KeepsEveryIdWhileGrowingAndReusingEntries) {
  OutstandingTable table;
  bool replaced = false;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i)
      ASSERT_TRUE(table.put(std::to_string(i).c_str(),
                            i % 2 != 0 ? &groupA : nullptr, &replaced));
    EXPECT_EQ(1000, table.size);
    for (int i = 0; i < 1000; ++i) {
      const void* data = table.get(std::to_string(i).c_str());
      ASSERT_NE(nullptr, data) << i;
      EXPECT_EQ(i % 2 != 0, data == &groupA) << i;
    }
    for (int i = 0; i < 1000; i += 2)
      EXPECT_TRUE(table.remove(std::to_string(i).c_str()));
    for (int i = 1; i < 1000; i += 2)
      EXPECT_TRUE(table.remove(std::to_string(i).c_str()));
    EXPECT_EQ(0, table.size);
  }
}

// A request and a later one that reuses its id are different entries: an
// answer meant for the first must not take the second out.
TEST(OutstandingTableTest, TakeRemovesOnlyTheEntryWithItsSerial) {
  OutstandingTable table;
  bool replaced = false;
  uint64_t first = 0, again = 0, later = 0;
  ASSERT_TRUE(table.put("17", &groupA, &replaced, &first));
  ASSERT_TRUE(table.put("17", &groupB, &replaced, &again));
  EXPECT_TRUE(replaced);
  EXPECT_EQ(first, again);  // sent again while outstanding: the same request
  EXPECT_TRUE(table.take("17", first));
  EXPECT_FALSE(table.take("17", first));  // a second answer
  ASSERT_TRUE(table.put("17", &groupA, &replaced, &later));
  EXPECT_FALSE(replaced);
  EXPECT_NE(first, later);
  EXPECT_FALSE(table.take("17", first));  // the late answer of the first
  uint64_t serial = 0;
  EXPECT_EQ(&groupA, table.get("17", &serial));
  EXPECT_EQ(later, serial);
  EXPECT_TRUE(table.take("17", later));
  EXPECT_EQ(0, table.size);
  EXPECT_FALSE(table.take(nullptr, later));
}

}  // namespace
