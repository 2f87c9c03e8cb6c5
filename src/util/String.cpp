// VXR::String (String.h): the growable byte string in which every outgoing
// message is composed and the client socket gathers what it receives.
#include "util/String.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace VXR {

namespace {

void* defaultMalloc(size_t size) { return std::malloc(size); }
void* defaultRealloc(void* p, size_t size) { return std::realloc(p, size); }

// Leaves the string without buffer; the next growth starts afresh.
void dropBuffer(char*& textBuffer, int& length, int& capacity) {
  std::free(textBuffer);
  textBuffer = nullptr;
  length = 0;
  capacity = 0;
}

}  // namespace

void* (*stringMalloc)(size_t) = defaultMalloc;
void* (*stringRealloc)(void*, size_t) = defaultRealloc;

// A negative capacity cannot be allocated and leaves the string without
// buffer, as a failed allocation does.
void String::init(int capacity) {
  length = 0;
  percentExtra = 0;
  textBuffer = nullptr;
  this->capacity = 0;
  if (capacity < 0) return;
  textBuffer =
      static_cast<char*>(stringMalloc(static_cast<size_t>(capacity) + 1));
  if (textBuffer == nullptr) return;
  this->capacity = capacity;
  textBuffer[0] = 0;
}

String::String() { init(31); }

String::String(int capacity) { init(capacity); }

String::String(const char* s) {
  if (s == nullptr) {
    init(0);
    return;
  }
  // A text too long for the int fields fails like an allocation.
  size_t len = std::strlen(s);
  int n = len > INT_MAX ? -1 : static_cast<int>(len);
  init(n);
  if (textBuffer == nullptr) return;
  std::memcpy(textBuffer, s, n);
  length = n;
  textBuffer[n] = 0;
}

// strnlen reads no further than n bytes, so s need not be terminated within
// them.
String::String(const char* s, int n) {
  if (s == nullptr || n < 0) {
    init(0);
    return;
  }
  int len = static_cast<int>(strnlen(s, static_cast<size_t>(n)));
  init(len);
  if (textBuffer == nullptr) return;
  std::memcpy(textBuffer, s, len);
  length = len;
  textBuffer[len] = 0;
}

String::String(const String& other) {
  init(other.capacity);
  if (textBuffer == nullptr || other.textBuffer == nullptr) return;
  std::memcpy(textBuffer, other.textBuffer, other.length);
  length = other.length;
  textBuffer[length] = 0;
}

String::~String() { std::free(textBuffer); }

void String::grow(int n) {
  if (n < 0) return;
  resizeTo(static_cast<int64_t>(capacity) + n);
}

void String::reserve(int n) {
  if (capacity >= n) return;
  int64_t wanted = static_cast<int64_t>(n) +
                   (static_cast<int64_t>(n) * percentExtra + 50) / 100;
  // A negative percentExtra must not shrink the room below what was asked.
  resizeTo(wanted < n ? n : wanted);
}

// A capacity beyond int counts as a failed allocation, so no count wraps.
void String::resizeTo(int64_t wanted) {
  if (wanted > INT_MAX) {
    dropBuffer(textBuffer, length, capacity);
    return;
  }
  char* p = static_cast<char*>(
      stringRealloc(textBuffer, static_cast<size_t>(wanted) + 1));
  if (p == nullptr) {
    dropBuffer(textBuffer, length, capacity);
    return;
  }
  textBuffer = p;
  capacity = static_cast<int>(wanted);
  // A fresh buffer (after a failure) holds no terminator yet.
  textBuffer[length] = 0;
}

void String::copy(const char* s) {
  if (s == nullptr) {
    copy(s, 0);
    return;
  }
  size_t len = std::strlen(s);
  if (len > INT_MAX) {
    dropBuffer(textBuffer, length, capacity);
    return;
  }
  copy(s, static_cast<int>(len));
}

// memmove, because s may point into this string's own text; such an s never
// needs growth, so the buffer it points into stays in place.
void String::copy(const char* s, int n) {
  int len = 0;
  if (s != nullptr && n >= 0) len = static_cast<int>(strnlen(s, n));
  if (capacity < len) grow(len - capacity);
  if (textBuffer == nullptr) return;
  if (len > 0) std::memmove(textBuffer, s, len);
  length = len;
  textBuffer[len] = 0;
}

String& String::operator=(const String& other) {
  if (this == &other) return *this;
  if (capacity < other.capacity) grow(other.capacity - capacity);
  if (textBuffer == nullptr) return *this;
  if (other.textBuffer != nullptr) {
    std::memcpy(textBuffer, other.textBuffer, other.length);
    length = other.length;
  } else {
    length = 0;
  }
  textBuffer[length] = 0;
  // The buffer may be larger than the recorded capacity; it is never shrunk.
  capacity = other.capacity;
  return *this;
}

void String::append(int c) {
  if (length >= capacity) grow(32);
  if (textBuffer == nullptr) return;
  textBuffer[length++] = static_cast<char>(c);
  textBuffer[length] = 0;
}

void String::append(const char* s) {
  if (s == nullptr) return;
  size_t len = std::strlen(s);
  if (len > INT_MAX) {
    dropBuffer(textBuffer, length, capacity);
    return;
  }
  append(s, static_cast<int>(len));
}

// Appends exactly n bytes, zero-filling past the end of s. The source may lie
// in this string's own buffer, which growth can move: it is then addressed
// by its offset.
void String::append(const char* s, int n) {
  if (s == nullptr || n < 0) return;
  const char* begin = textBuffer;
  bool own =
      begin != nullptr &&
      reinterpret_cast<uintptr_t>(s) >= reinterpret_cast<uintptr_t>(begin) &&
      reinterpret_cast<uintptr_t>(s) <=
          reinterpret_cast<uintptr_t>(begin) + capacity;
  size_t offset = own ? static_cast<size_t>(s - begin) : 0;
  if (static_cast<int64_t>(length) + n >= capacity) grow(n);
  if (textBuffer == nullptr) return;
  if (own) s = textBuffer + offset;
  size_t present = strnlen(s, static_cast<size_t>(n));
  std::memmove(textBuffer + length, s, present);
  std::memset(textBuffer + length + present, 0, n - present);
  length += n;
  textBuffer[length] = 0;
}

void String::appendItoa(int v) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", v);
  append(digits);
}

void String::appendXtoa(unsigned char b) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%02X", b);
  append(digits);
}

// Only ASCII letters change, whatever the locale.
void String::toUpper() {
  for (int i = 0; i < length; i++) {
    if (textBuffer[i] >= 'a' && textBuffer[i] <= 'z')
      textBuffer[i] -= 'a' - 'A';
  }
}

int String::indexOf(int c) const { return indexOf(c, 0); }

int String::indexOf(const char* s) const { return indexOf(s, 0); }

int String::indexOf(int c, int from) const {
  if (from < 0 || from >= length) return -1;
  const char* p = std::strchr(textBuffer + from, c);
  return p == nullptr ? -1 : static_cast<int>(p - textBuffer);
}

int String::indexOf(const char* s, int from) const {
  if (from < 0 || from >= length) return -1;
  const char* p = std::strstr(textBuffer + from, s);
  return p == nullptr ? -1 : static_cast<int>(p - textBuffer);
}

int String::findFirstOf(const char* set, int from) const {
  if (from < 0 || from >= length) return -1;
  int pos = from + static_cast<int>(std::strcspn(textBuffer + from, set));
  return textBuffer[pos] == 0 ? -1 : pos;
}

int String::findFirstNotOf(const char* set, int from) const {
  if (from < 0 || from >= length) return -1;
  int pos = from + static_cast<int>(std::strspn(textBuffer + from, set));
  return textBuffer[pos] == 0 ? -1 : pos;
}

String String::substr(int from) const {
  if (from < 0 || from >= length) return String();
  return String(textBuffer + from);
}

String String::substr(int from, int n) const {
  if (from < 0 || from >= length) return String();
  return String(textBuffer + from, n);
}

}  // namespace VXR
