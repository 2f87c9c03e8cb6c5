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

namespace VXR {

class String {
 public:
  String();                              // capacity 31, empty
  explicit String(int capacity);         // the given capacity, empty
  String(const char* s);                 // NOLINT: a copy of s (NULL: empty)
  String(const char* s, int n);          // first min(n, strlen(s)) bytes
  String(const String& other);
  virtual ~String();

  void copy(const char* s);
  void copy(const char* s, int n);
  String& operator=(const String& other);

  void append(int c);
  void append(const char* s);
  void append(const char* s, int n);
  void appendItoa(int v);
  void appendXtoa(unsigned char b);

  void grow(int n);
  void reserve(int n);
  inline void setLength(int n) {
    if (n > capacity) grow(n - capacity);
    if (textBuffer == nullptr) return;
    length = n;
    textBuffer[n] = 0;
  }
  void toUpper();

  int indexOf(int c) const;
  int indexOf(const char* s) const;
  int indexOf(int c, int from) const;
  int indexOf(const char* s, int from) const;
  int findFirstOf(const char* set, int from) const;
  int findFirstNotOf(const char* set, int from) const;

  String substr(int from) const;
  String substr(int from, int n) const;

  char* textBuffer;
  int length;
  int capacity;
  int percentExtra;

 private:
  void init(int capacity);
};

// Allocation seam: the string's heap calls go through these pointers so that
// tests can make an allocation fail. They default to malloc and realloc.
extern void* (*stringMalloc)(size_t);
extern void* (*stringRealloc)(void*, size_t);

}  // namespace VXR

#endif  // CPCI_UTIL_STRING_H_
