/*
 * Checks a text buffer class by its text, length, capacity and terminator after each operation.
 * Most tests are tables whose entries hold small functions: one builds a string, another changes
 * or queries it, and a shared helper compares the resulting state. The last group swaps the
 * class's allocation function pointers for versions that can be made to fail, and checks that a
 * string then ends up without a buffer and can recover later. Expected capacities matter as much
 * as texts, because each operation has its own growth rule.
 */
#include "util/String.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using VXR::String;

// The text as a std::string of exactly `length` bytes, embedded NULs kept.
std::string textOf(const String& s) {
  // A null buffer needs its own branch, since constructing a std::string from a null pointer is
  // not valid.
  return s.textBuffer == nullptr ? std::string()
                                 : std::string(s.textBuffer, s.length);
}

void expectState(const String& s, const std::string& text, int length,
                 int capacity) {
  // This has to be an ASSERT: the last check reads through the pointer and would crash on null.
  ASSERT_NE(s.textBuffer, nullptr);
  EXPECT_EQ(textOf(s), text);
  EXPECT_EQ(s.length, length);
  EXPECT_EQ(s.capacity, capacity);
  // Capacity leaves out the terminator. A string "hello" with capacity 5 has its NUL at index 5,
  // so the buffer holds at least six bytes.
  EXPECT_EQ(s.textBuffer[s.length], '\0');
}

void expectNoBuffer(const String& s) {
  EXPECT_EQ(s.textBuffer, nullptr);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.capacity, 0);
}

// ---------------------------------------------------------------------------
// Construction

struct ConstructCase {
  const char* name;
  std::function<String()> make;
  std::string text;
  int capacity;
};

TEST(StringConstruct, SetsTextLengthAndCapacity) {
  // Static, so the lambda below can use it without a capture. It has no NUL, so the constructor
  // must not read beyond the given count.
  static const char unterminated[3] = {'x', 'y', 'z'};
  const ConstructCase cases[] = {
      {"default", [] { return String(); }, "", 31},
      {"zero capacity", [] { return String(0); }, "", 0},
      {"given capacity", [] { return String(100); }, "", 100},
      {"text", [] { return String("hello"); }, "hello", 5},
      {"null text", [] { return String(static_cast<const char*>(nullptr)); },
       "", 0},
      {"count shorter than text", [] { return String("abcdef", 3); }, "abc", 3},
      {"count longer than text", [] { return String("ab", 10); }, "ab", 2},
      {"negative count", [] { return String("ab", -1); }, "", 0},
      {"null text with count", [] { return String(nullptr, 3); }, "", 0},
      {"unterminated source", [] { return String(unterminated, 3); }, "xyz", 3},
      {"copy keeps capacity, not percentExtra",
       [] {
         // The source differs from a fresh string in both fields: its capacity of 100 carries over
         // to the copy, while percentExtra 50 starts again at 0.
         String other(100);
         other.copy("xy");
         other.percentExtra = 50;
         return String(other);
       },
       "xy", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    String s = c.make();
    expectState(s, c.text, static_cast<int>(c.text.size()), c.capacity);
    EXPECT_EQ(s.percentExtra, 0);
  }
}

TEST(StringConstruct, DeletingThroughPointerFreesBuffer) {
  String* s = new String("on the heap");
  delete s;  // a leak here shows under the leak checker
}

// ---------------------------------------------------------------------------
// Writing operations and their growth rules

struct WriteCase {
  const char* name;
  std::function<String()> start;
  std::function<void(String&)> op;
  std::string text;
  int capacity;
};

// Length equals the default capacity of 31, so the next byte has to grow the buffer.
String full31() {
  String s;
  s.copy(std::string(31, 'a').c_str());
  return s;
}

// The text should fit the given capacity, because copy would otherwise raise it.
String holding(int capacity, const char* text) {
  String s(capacity);
  s.copy(text);
  return s;
}

TEST(StringWrite, GrowsByEachOperationsOwnRule) {
  // Appending text grows by its whole count as soon as length plus count reaches the capacity:
  // "12345" into capacity 5 gives 10, while "1234" leaves it at 5. A single byte grows a full
  // buffer by 32, and copy adds just the shortfall. A count past the end of the source pads with
  // NULs in append but stops at the text's end in copy. Where the source lies in the string's own
  // buffer, it must survive reallocation or overlap.
  const WriteCase cases[] = {
      {"byte into room", [] { return String(); },
       [](String& s) { s.append('x'); }, "x", 31},
      {"byte into full string grows by 32", full31,
       [](String& s) { s.append('b'); }, std::string(31, 'a') + "b", 63},
      {"byte keeps only the low 8 bits", [] { return String(); },
       [](String& s) { s.append(0x141); }, "A", 31},
      {"empty text into full string grows by 0", [] { return String("abc"); },
       [](String& s) { s.append(""); }, "abc", 3},
      {"text exactly filling grows by its count", [] { return String(5); },
       [](String& s) { s.append("12345"); }, "12345", 10},
      {"text leaving room does not grow", [] { return String(5); },
       [](String& s) { s.append("1234"); }, "1234", 5},
      {"growth is the count, not the shortfall", [] { return String("xy"); },
       [](String& s) { s.append("abc"); }, "xyabc", 5},
      {"counted text", [] { return String(10); },
       [](String& s) { s.append("abcdef", 3); }, "abc", 10},
      {"count past the text pads with NULs", [] { return String(10); },
       [](String& s) { s.append("ab", 4); }, std::string("ab\0\0", 4), 10},
      {"null text changes nothing", [] { return String("ab"); },
       [](String& s) { s.append(static_cast<const char*>(nullptr)); }, "ab", 2},
      {"negative count changes nothing", [] { return String("ab"); },
       [](String& s) { s.append("cd", -1); }, "ab", 2},
      {"own text appended to itself", [] { return String("abc"); },
       [](String& s) { s.append(s.textBuffer); }, "abcabc", 6},
      {"decimal", [] { return String(); }, [](String& s) { s.appendItoa(-5); },
       "-5", 31},
      {"decimal minimum", [] { return String(); },
       [](String& s) { s.appendItoa(INT_MIN); }, "-2147483648", 31},
      {"hex pads to two digits", [] { return String(); },
       [](String& s) { s.appendXtoa(10); }, "0A", 31},
      {"hex upper case", [] { return String(); },
       [](String& s) { s.appendXtoa(255); }, "FF", 31},
      {"copy grows by the shortfall", [] { return String("ab"); },
       [](String& s) { s.copy("hello"); }, "hello", 5},
      {"copy keeps a larger buffer", [] { return String(20); },
       [](String& s) { s.copy("hi"); }, "hi", 20},
      {"copy of null empties", [] { return String("xyz"); },
       [](String& s) { s.copy(nullptr); }, "", 3},
      {"counted copy", [] { return String("xyz"); },
       [](String& s) { s.copy("abcdef", 2); }, "ab", 3},
      {"counted copy past the text", [] { return String(); },
       [](String& s) { s.copy("ab", 10); }, "ab", 31},
      {"counted copy, negative count", [] { return String("xyz"); },
       [](String& s) { s.copy("ab", -1); }, "", 3},
      {"copy of own tail", [] { return String("abcdef"); },
       [](String& s) { s.copy(s.textBuffer + 2); }, "cdef", 6},
      {"assignment grows to the source's capacity", [] { return String("ab"); },
       [](String& s) { s = holding(10, "hello"); }, "hello", 10},
      {"assignment takes a smaller capacity", [] { return String(100); },
       [](String& s) { s = String("hi"); }, "hi", 2},
      {"growth after a smaller capacity was taken",
       [] { return holding(100, "zzz"); },
       [](String& s) {
         // Assignment takes over capacity 2, although the string had 100 before. The three
         // appended bytes then grow it to 2 + 3 = 5, counted from the new capacity.
         s = String("hi");
         s.append("xyz");
       },
       "hixyz", 5},
      {"self-assignment", [] { return holding(8, "same"); },
       [](String& s) {
         // The alias makes this a real self-assignment without the compiler warning that a plain s
         // = s can draw.
         String& alias = s;
         s = alias;
       },
       "same", 8},
      {"length 0 empties", [] { return String("abc"); },
       [](String& s) { s.setLength(0); }, "", 3},
      {"upper case of ASCII only", [] { return String("aBc1-z\xE9\xFF"); },
       [](String& s) { s.toUpper(); }, "ABC1-Z\xE9\xFF", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    String s = c.start();
    c.op(s);
    expectState(s, c.text, static_cast<int>(c.text.size()), c.capacity);
  }
}

TEST(StringWrite, SetLengthBeyondCapacityGrowsToIt) {
  String s("abc");
  s.setLength(10);
  EXPECT_EQ(s.length, 10);
  EXPECT_EQ(s.capacity, 10);
  // Just the old three bytes are compared; the contents of indexes 3 to 9 are not pinned by this
  // test.
  EXPECT_EQ(std::memcmp(s.textBuffer, "abc", 3), 0);
  EXPECT_EQ(s.textBuffer[10], '\0');
}

// When n exceeds the capacity, the new capacity is n plus percentExtra percent of n, rounded to
// nearest. For n = 3 and 33 percent, 0.99 becomes 1 and gives 4; for n = 1, 0.33 becomes 0, while
// 50 percent rounds up and gives 2. A negative percentage adds nothing, and an n that already fits
// leaves the capacity alone.
struct ReserveCase {
  int startCapacity;
  int percentExtra;
  int n;
  int capacity;
};

TEST(StringWrite, ReserveAddsRoundedHeadroomAndNeverShrinks) {
  const ReserveCase cases[] = {
      {20, 0, 10, 20},     {20, 10, 100, 110}, {0, 0, 7, 7},  {3, 100, 50, 100},
      {3, 25, 1000, 1250}, {0, 33, 3, 4},      {0, 33, 1, 1}, {0, 50, 1, 2},
      {0, -50, 10, 10},    {31, 100, 31, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "capacity " << c.startCapacity << ", percentExtra "
                 << c.percentExtra << ", reserve " << c.n);
    String s(c.startCapacity);
    // Limiting the count to the start capacity keeps this copy from growing the buffer, so a
    // capacity of 0 stays 0 and holds empty text.
    s.copy("abc", c.startCapacity);
    std::string text = textOf(s);
    s.percentExtra = c.percentExtra;
    s.reserve(c.n);
    expectState(s, text, static_cast<int>(text.size()), c.capacity);
  }
}

// ---------------------------------------------------------------------------
// Searches and substrings

struct SearchCase {
  const char* text;
  std::function<int(const String&)> search;
  int expected;
};

// A start is valid from 0 to length - 1. Searching "abc" for byte 0 finds the terminator at 3, but
// in an empty string even start 0 is out of range, so both byte 0 and "" give -1. The terminator
// does not count as a byte outside the set, so three spaces searched for a non-space give -1.
TEST(StringSearch, FindsFromAValidStartOnly) {
  const SearchCase cases[] = {
      {"abc", [](const String& s) { return s.indexOf('c', 2); }, 2},
      {"abc", [](const String& s) { return s.indexOf('c', 3); }, -1},
      {"abc", [](const String& s) { return s.indexOf('a', -1); }, -1},
      {"abc", [](const String& s) { return s.indexOf('a', 1); }, -1},
      {"abc", [](const String& s) { return s.indexOf('z'); }, -1},
      {"abc", [](const String& s) { return s.indexOf(0); }, 3},
      {"abc", [](const String& s) { return s.indexOf(""); }, 0},
      {"abc", [](const String& s) { return s.indexOf("", 2); }, 2},
      {"abcbc", [](const String& s) { return s.indexOf("bc"); }, 1},
      {"abcbc", [](const String& s) { return s.indexOf("bc", 2); }, 3},
      {"abc", [](const String& s) { return s.indexOf("bcd"); }, -1},
      {"", [](const String& s) { return s.indexOf(0); }, -1},
      {"", [](const String& s) { return s.indexOf(""); }, -1},
      {"a;b;c", [](const String& s) { return s.findFirstOf(";", 1); }, 1},
      {"a;b;c", [](const String& s) { return s.findFirstOf(";", 2); }, 3},
      {"a;b;c", [](const String& s) { return s.findFirstOf(";,", 4); }, -1},
      {"a;b;c", [](const String& s) { return s.findFirstOf(";", 5); }, -1},
      {"   ", [](const String& s) { return s.findFirstNotOf(" ", 0); }, -1},
      {"  x ", [](const String& s) { return s.findFirstNotOf(" ", 0); }, 2},
      {"abc", [](const String& s) { return s.findFirstNotOf("ab", 0); }, 2},
      {"abc", [](const String& s) { return s.findFirstNotOf("a", -2); }, -1},
  };
  for (const auto& c : cases) {
    String s(c.text);
    EXPECT_EQ(c.search(s), c.expected) << "in \"" << c.text << "\"";
  }
}

TEST(StringSearch, StopsAtAnEmbeddedNul) {
  String s("ab");
  // Appends a NUL byte that counts toward the length, making the content a, b, NUL, c, d,
  // semicolon.
  s.append(0);
  s.append("cd;");
  ASSERT_EQ(s.length, 6);
  EXPECT_EQ(s.indexOf('c'), -1);
  EXPECT_EQ(s.indexOf(0), 2);
  EXPECT_EQ(s.indexOf("cd"), -1);
  EXPECT_EQ(s.findFirstOf(";", 0), -1);
  // The NUL is not in the set "ab", yet it ends the search instead of being reported at index 2.
  EXPECT_EQ(s.findFirstNotOf("ab", 0), -1);
  // A start behind the NUL is still valid because it is checked against the length, so the second
  // half can be reached.
  EXPECT_EQ(s.indexOf('d', 3), 4);
}

struct SubstrCase {
  std::function<String(const String&)> cut;
  std::string text;
  int capacity;
};

// An invalid start gives a default string with capacity 31. A valid start with a negative count
// gives an empty string of capacity 0 instead, and a count past the end is cut to the remaining
// text.
TEST(StringSubstr, CopiesTheTailOrGivesAnEmptyDefault) {
  const SubstrCase cases[] = {
      {[](const String& s) { return s.substr(3); }, "", 31},
      {[](const String& s) { return s.substr(1); }, "bc", 2},
      {[](const String& s) { return s.substr(0); }, "abc", 3},
      {[](const String& s) { return s.substr(-1); }, "", 31},
      {[](const String& s) { return s.substr(1, 10); }, "bc", 2},
      {[](const String& s) { return s.substr(0, 2); }, "ab", 2},
      {[](const String& s) { return s.substr(-1, 2); }, "", 31},
      {[](const String& s) { return s.substr(3, 1); }, "", 31},
      {[](const String& s) { return s.substr(1, -1); }, "", 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i++);
    // Declared const so the cut has to work on a constant source; its state is checked again
    // afterwards.
    const String s("abc");
    String part = c.cut(s);
    expectState(part, c.text, static_cast<int>(c.text.size()), c.capacity);
    expectState(s, "abc", 3, 3);
  }
}

// ---------------------------------------------------------------------------
// Allocation failures

// Replaces the string's allocation functions; while `failing` is set every
// call fails. Counts the calls made.
class StringAllocationTest : public testing::Test {
 protected:
  // Static because the allocation hooks are plain function pointers and carry no object.
  static bool failing;
  static int calls;

  // The call is counted before the failure check, so refused attempts are counted too.
  static void* malloc_(size_t n) {
    calls++;
    return failing ? nullptr : std::malloc(n);
  }
  static void* realloc_(void* p, size_t n) {
    calls++;
    return failing ? nullptr : std::realloc(p, n);
  }

  void SetUp() override {
    // Static values outlive a test, and some tests end with failing still set, so both are reset
    // here.
    failing = false;
    calls = 0;
    // The old pointers must be saved before they are replaced, or TearDown could not bring them
    // back for later tests.
    savedMalloc = VXR::stringMalloc;
    savedRealloc = VXR::stringRealloc;
    VXR::stringMalloc = malloc_;
    VXR::stringRealloc = realloc_;
  }
  void TearDown() override {
    VXR::stringMalloc = savedMalloc;
    VXR::stringRealloc = savedRealloc;
  }

  void* (*savedMalloc)(size_t) = nullptr;
  void* (*savedRealloc)(void*, size_t) = nullptr;
};

bool StringAllocationTest::failing = false;
int StringAllocationTest::calls = 0;

TEST_F(StringAllocationTest, FailedConstructorLeavesNoBuffer) {
  // Built while allocation still works, so the copy case fails in the copy and not in its source.
  String source("source");
  failing = true;
  const std::function<String()> makers[] = {
      [] { return String(); },
      [] { return String(64); },
      [] { return String("abc"); },
      [] { return String("abcdef", 4); },
      [&source] { return String(source); },
  };
  for (const auto& make : makers) {
    String s = make();
    expectNoBuffer(s);
    EXPECT_EQ(s.percentExtra, 0);
  }
}

TEST_F(StringAllocationTest, StringWithoutBufferRecoversOnNextGrowth) {
  failing = true;
  String s("abc");
  expectNoBuffer(s);
  failing = false;
  // A string without a buffer has capacity 0, so two bytes grow it to exactly 2. The text "abc"
  // from the failed constructor does not return.
  s.append("ab");
  expectState(s, "ab", 2, 2);
}

TEST_F(StringAllocationTest, FailedGrowFreesTextAndLaterGrowthStartsAfresh) {
  String s("abc");
  // The donor needs its buffer before failures begin; otherwise the assignment below would have no
  // text to take.
  String donor("xy");
  failing = true;
  s.grow(5);
  expectNoBuffer(s);  // the old buffer is freed: the leak checker sees it

  // While allocation still fails, writing operations do nothing.
  const std::function<void(String&)> writes[] = {
      [](String& t) { t.append('x'); },     [](String& t) { t.append("xy"); },
      [](String& t) { t.append("xy", 2); }, [](String& t) { t.copy("xy"); },
      [](String& t) { t.copy(""); },        [](String& t) { t.setLength(0); },
      [&donor](String& t) { t = donor; },   [](String& t) { t.appendItoa(7); },
      [](String& t) { t.toUpper(); },
  };
  for (const auto& write : writes) {
    write(s);
    expectNoBuffer(s);
  }
  EXPECT_EQ(s.indexOf('x'), -1);
  EXPECT_EQ(s.substr(0).length, 0);

  failing = false;
  // The two appends show both rules starting from capacity 0: text adds 2, then the byte finds
  // length 2 at capacity 2 and adds 32, giving 34.
  s.append("ab");
  expectState(s, "ab", 2, 2);
  s.append('c');
  expectState(s, "abc", 3, 34);
}

TEST_F(StringAllocationTest, FailedAppendGrowthLosesTheText) {
  String s = full31();
  failing = true;
  s.append('x');
  expectNoBuffer(s);
  failing = false;
  s.append('y');
  // The new buffer has capacity 0 + 32 and holds just "y", because the 31 earlier bytes went with
  // the failed growth.
  expectState(s, "y", 1, 32);
}

TEST_F(StringAllocationTest, FailedReserveLeavesNoBufferUntilTheNext) {
  String s("abc");
  s.percentExtra = 100;
  failing = true;
  s.reserve(10);
  expectNoBuffer(s);
  failing = false;
  s.reserve(10);
  // The capacity of 20 is 10 plus 100 percent, which shows that percentExtra outlived the failure
  // while the text did not.
  expectState(s, "", 0, 20);
  s.copy("back");
  expectState(s, "back", 4, 20);
}

// Growth past INT_MAX cannot be represented and fails without allocating.
TEST_F(StringAllocationTest, GrowthBeyondIntMaxFailsWithoutAllocating) {
  // Each result exceeds INT_MAX: 31 + INT_MAX, INT_MAX plus one percent, and 1000 plus INT_MAX
  // percent of 1000, which is over 21 billion.
  const std::function<void(String&)> growths[] = {
      [](String& s) { s.grow(INT_MAX); },
      [](String& s) {
        s.percentExtra = 1;
        s.reserve(INT_MAX);
      },
      [](String& s) {
        s.percentExtra = INT_MAX;
        s.reserve(1000);
      },
      // The fields claim a nearly full, huge buffer; growth must not wrap.
      [](String& s) {
        // The real buffer is still the small default one, so the overflow has to be noticed before
        // a byte is written at the claimed length. INT_MAX - 10 plus the byte rule's 32 is out of
        // range.
        s.length = s.capacity = INT_MAX - 10;
        s.append('x');
      },
      [](String& s) {
        // Here the text rule overflows: INT_MAX - 1 plus a count of 3.
        s.length = s.capacity = INT_MAX - 1;
        s.append("abc");
      },
  };
  int i = 0;
  for (const auto& growth : growths) {
    SCOPED_TRACE(testing::Message() << "case " << i++);
    String s;
    // Reset after construction, since the constructor's own allocation would otherwise be counted.
    calls = 0;
    growth(s);
    expectNoBuffer(s);
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
