/*
 * Checks a growable array of untyped pointers through its calls and its public count, capacity and
 * array fields. Small helpers fill a list and read it back as a vector, and tables pair an index
 * with the contents expected after an insertion or removal. The other tests cover growth, stack
 * use, searching, clearing, copying and iteration. Elements are compared by address unless a test
 * passes a comparison function, so the list is expected to hand back the very pointers it was
 * given.
 */
#include "util/List.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Distinct element pointers; the list only stores them.
const char a[] = "a";
const char b[] = "b";
const char c[] = "c";
const char x[] = "x";

// Reads through getCount and get, so unused slots beyond the count do not show up in the
// comparison.
std::vector<const void*> contents(const List& list) {
  std::vector<const void*> out;
  for (int i = 0; i < list.getCount(); i++) out.push_back(list.get(i));
  return out;
}

void fill(List* list, const std::vector<const void*>& items) {
  for (const void* item : items) list->add(item);
}

TEST(List, GrowsTenSlotsAtATime) {
  List list;
  EXPECT_EQ(list.elementCount, 0);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.elements, nullptr);
  // Sized up front so the element addresses stay valid; 21 is the smallest count that needs a
  // third block of ten.
  std::vector<int> values(21);
  for (int i = 0; i < 21; i++) {
    list.add(&values[i]);
    // Growth waits until the array is full: the 10th add still fits in 10 slots, and the 11th
    // raises the capacity to 20.
    EXPECT_EQ(list.capacity, i < 10 ? 10 : i < 20 ? 20 : 30) << "add " << i;
  }
  for (int i = 0; i < 21; i++) EXPECT_EQ(list.get(i), &values[i]);
}

// An index at or past the count appends, so 2 and 7 both give a, b, x; a negative index leaves the
// list alone.
struct InsertCase {
  int index;
  std::vector<const void*> after;
};

TEST(List, InsertPlacesShiftsAppendsOrIgnores) {
  const InsertCase cases[] = {
      {0, {x, a, b}}, {1, {a, x, b}}, {2, {a, b, x}},
      {7, {a, b, x}}, {-1, {a, b}},
  };
  for (const auto& tc : cases) {
    List list;
    fill(&list, {a, b});
    list.insert(tc.index, x);
    EXPECT_EQ(contents(list), tc.after) << "insert at " << tc.index;
  }
}

TEST(List, InsertIntoFullListGrowsAndKeepsOrder) {
  List list;
  std::vector<int> values(10);
  // The inserted element comes first here because the insertion below is at index 0.
  std::vector<const void*> expected{x};
  for (int& v : values) {
    list.add(&v);
    expected.push_back(&v);
  }
  // Ten elements fill the capacity of 10, so this call has to grow the array and shift every
  // element by one.
  list.insert(0, x);
  EXPECT_EQ(list.capacity, 20);
  EXPECT_EQ(contents(list), expected);
}

// An index outside the list, such as 3 with three elements, gives null and changes nothing.
struct RemoveCase {
  int index;
  const void* removed;
  std::vector<const void*> after;
};

TEST(List, RemoveReturnsElementAndClosesTheGap) {
  const RemoveCase cases[] = {
      {0, a, {b, c}},          {1, b, {a, c}},           {2, c, {a, b}},
      {3, nullptr, {a, b, c}}, {-1, nullptr, {a, b, c}},
  };
  for (const auto& tc : cases) {
    List list;
    fill(&list, {a, b, c});
    EXPECT_EQ(list.remove(tc.index), tc.removed) << "remove " << tc.index;
    EXPECT_EQ(contents(list), tc.after) << "remove " << tc.index;
    // Removal closes the gap but does not give slots back.
    EXPECT_EQ(list.capacity, 10);
  }
}

TEST(List, WorksAsAStack) {
  List list;
  EXPECT_EQ(list.peek(), nullptr);
  EXPECT_EQ(list.pop(), nullptr);
  fill(&list, {a, b});
  EXPECT_EQ(list.peek(), b);
  EXPECT_EQ(list.pop(), b);
  EXPECT_EQ(contents(list), std::vector<const void*>{a});
  EXPECT_EQ(list.pop(), a);
  // Popping an empty list must not push the count below zero, which the next check confirms.
  EXPECT_EQ(list.pop(), nullptr);
  EXPECT_EQ(list.getCount(), 0);
}

// Matches elements that begin with the key: it gives a different answer when
// element and key are passed the other way round.
int startsWith(const void* element, const void* key) {
  const char* k = static_cast<const char*>(key);
  // Zero means a match, as with strcmp. Element "key" matches key "ke", but with the arguments
  // swapped three bytes are compared and "ke" differs from "key".
  return std::strncmp(static_cast<const char*>(element), k, std::strlen(k));
}

int sameText(const void* element, const void* key) {
  return std::strcmp(static_cast<const char*>(element),
                     static_cast<const char*>(key));
}

TEST(List, FindsByPointerOrByComparison) {
  // Equal text at two addresses separates the search modes: by pointer the second array is found
  // at index 2, by text the first match at index 1 wins.
  char first[] = "key";
  char second[] = "key";
  List list;
  fill(&list, {a, first, second});
  EXPECT_EQ(list.find(second, nullptr), 2);
  EXPECT_EQ(list.find(second, sameText), 1);
  EXPECT_EQ(list.find("ke", startsWith), 1);
  EXPECT_EQ(list.find("zz", sameText), -1);
  EXPECT_EQ(list.find(x, nullptr), -1);
  List empty;
  EXPECT_EQ(empty.find(a, nullptr), -1);
}

TEST(List, ClearKeepsTheArray) {
  List list;
  // Eleven elements force a second block, so clearing is checked over 20 slots, including nine
  // that were not filled.
  std::vector<int> values(11);
  for (int& v : values) list.add(&v);
  const void** array = list.elements;
  list.clear();
  EXPECT_EQ(list.elementCount, 0);
  EXPECT_EQ(list.capacity, 20);
  for (int i = 0; i < 20; i++) EXPECT_EQ(list.elements[i], nullptr);
  list.add(a);
  // The same address shows that the add after clear reused the array.
  EXPECT_EQ(list.elements, array);
  EXPECT_EQ(list.get(0), a);
}

TEST(List, CopyHasSamePointersInItsOwnArray) {
  List original;
  fill(&original, {a, b, c});
  List copy(&original);
  EXPECT_EQ(copy.elementCount, 3);
  EXPECT_EQ(copy.capacity, 10);
  EXPECT_NE(copy.elements, original.elements);
  EXPECT_EQ(contents(copy), contents(original));
  // The copy becomes b, c, x; if both lists shared one array, the original would change too.
  copy.remove(0);
  copy.add(x);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(contents(original), (std::vector<const void*>{a, b, c}));

  List empty;
  // An empty source has no array, and the copy does not allocate one either.
  List emptyCopy(&empty);
  EXPECT_EQ(emptyCopy.capacity, 0);
  EXPECT_EQ(emptyCopy.elements, nullptr);
}

TEST(List, IteratorWalksFromTheFront) {
  List list;
  ListIterator none = list.iterator();
  EXPECT_FALSE(none.hasNext());

  fill(&list, {a, b});
  ListIterator it = list.iterator();
  ASSERT_TRUE(it.hasNext());
  EXPECT_EQ(it.next(), a);
  ASSERT_TRUE(it.hasNext());
  EXPECT_EQ(it.next(), b);
  EXPECT_FALSE(it.hasNext());
  // Reading past the end gives null instead of going beyond the count.
  EXPECT_EQ(it.next(), nullptr);
}

}  // namespace
