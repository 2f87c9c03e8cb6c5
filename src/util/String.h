// VXR::String: a growable, NUL-terminated byte string.
//
// Every count and position is in bytes; searches use the standard string
// functions and so stop at an embedded NUL. Growth is deliberately linear
// (each operation grows by its own rule); reserve() adds `percentExtra` per
// cent of headroom. A failed allocation leaves the string without buffer
// (textBuffer NULL, length and capacity 0); the next growth allocates a
// fresh buffer, so the string is usable again from empty.
//
// Thread-safety: none; a string is used by one thread at a time.
#ifndef CPCI_UTIL_STRING_H_
#define CPCI_UTIL_STRING_H_

#include <cstddef>
#include <cstdint>

namespace VXR {

class String {
 public:
  String();                       // capacity 31, empty
  explicit String(int capacity);  // the given capacity, empty
  String(const char* s);          // NOLINT: a copy of s (NULL: empty)
  String(const char* s, int n);   // first min(n, strlen(s)) bytes
  String(const String& other);
  virtual ~String();

  // Replace the text with s (its first min(n, strlen(s)) bytes in the
  // counted form), growing by the shortfall; NULL s or n < 0 empties it. s
  // may point into this string's own text.
  void copy(const char* s);
  void copy(const char* s, int n);
  // Takes other's text and capacity (a larger buffer is kept, not shrunk);
  // percentExtra stays.
  String& operator=(const String& other);

  // Appends the low 8 bits of c; a full string grows by 32.
  void append(int c);
  // Append s, or exactly n bytes of it padded with NULs past its end; when
  // length + n >= capacity the string first grows by n. NULL s or n < 0
  // changes nothing. s may point into this string's own text.
  void append(const char* s);
  void append(const char* s, int n);
  void appendItoa(int v);            // "%d"
  void appendXtoa(unsigned char b);  // "%02X"

  // Adds n >= 0 to the capacity, keeping the text. On failure, or when the
  // capacity would pass INT_MAX, the buffer is freed and the string left
  // without one.
  void grow(int n);
  // Makes room for n bytes plus percentExtra per cent of n (rounded half up)
  // when the capacity is below n; fails like grow().
  void reserve(int n);
  // Sets the length to n >= 0 (growing first when n > capacity) and writes
  // the terminator at n; bytes between the old length and n are not
  // initialised. Does nothing to a string without buffer or for n < 0.
  inline void setLength(int n) {
    if (n < 0) return;
    if (n > capacity) grow(n - capacity);
    if (textBuffer == nullptr) return;
    length = n;
    textBuffer[n] = 0;
  }
  void toUpper();  // ASCII a to z only

  // Searches return a byte position or -1. They need 0 <= from < length
  // (else -1) and, working on the terminated text, stop at an embedded NUL.

  int indexOf(int c) const;
  int indexOf(const char* s) const;
  int indexOf(int c, int from) const;
  int indexOf(const char* s, int from) const;
  int findFirstOf(const char* set, int from) const;
  int findFirstNotOf(const char* set, int from) const;

  // The text from `from` on (at most n bytes of it); String() when from is
  // outside 0 to length - 1.
  String substr(int from) const;
  String substr(int from, int n) const;

  char* textBuffer;
  int length;
  int capacity;
  int percentExtra;

 private:
  void init(int capacity);
  // Reallocates to `wanted` bytes of text (+1), keeping the text; a failure
  // leaves the string without buffer.
  void resizeTo(int64_t wanted);
};

// Allocation seam: the string's heap calls go through these pointers so that
// tests can make an allocation fail. They default to malloc and realloc.
extern void* (*stringMalloc)(size_t);
extern void* (*stringRealloc)(void*, size_t);

}  // namespace VXR

#endif  // CPCI_UTIL_STRING_H_
