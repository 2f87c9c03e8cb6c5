// Row composition and escaping: the values of a row written as
// "<in><al><a v=.../>...</al></in>", escaped on the way, for the data
// responses (Responses.cpp) and the events (AgentBound.cpp) alike.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cpci/CPCIInternal.h"
#include "platform/Trace.h"
#include "util/String.h"

TRC_DEFINE_UNIT("CPCI.cpp");

namespace {

// Extra bytes each byte takes when escaped: 0 for the bytes written as they
// are.
struct EscapeTable {
  unsigned char extra[256] = {};
  constexpr EscapeTable() {
    extra[static_cast<unsigned char>('&')] = 4;   // &amp;
    extra[static_cast<unsigned char>('<')] = 3;   // &lt;
    extra[static_cast<unsigned char>('>')] = 3;   // &gt;
    extra[static_cast<unsigned char>('"')] = 5;   // &quot;
    extra[static_cast<unsigned char>('\'')] = 5;  // &apos;
    extra[static_cast<unsigned char>('\n')] = 4;  // &#10;
  }
};
constexpr EscapeTable kEscape;

// For the fast row writer: `stops` is 1 for the bytes that end a run of
// plain bytes, the terminator and the escaped bytes, so that a plain byte
// costs one table compare; `entity` gives an escaped byte's index in
// kEntityText.
struct ByteClass {
  unsigned char stops[256] = {};
  unsigned char entity[256] = {};
  constexpr ByteClass() {
    const char escaped[] = "&<>\"'\n";
    for (int i = 0; escaped[i] != 0; i++) {
      stops[static_cast<unsigned char>(escaped[i])] = 1;
      entity[static_cast<unsigned char>(escaped[i])] =
          static_cast<unsigned char>(i + 1);
    }
    stops[0] = 1;
  }
};
constexpr ByteClass kByteClass;

// Entities padded to 8 bytes, so that one fixed-size store writes any of
// them; kEntityLength says how many of the bytes count.
constexpr char kEntityText[7][8] = {"",       "&amp;",  "&lt;", "&gt;",
                                    "&quot;", "&apos;", "&#10;"};
constexpr unsigned char kEntityLength[7] = {0, 5, 4, 4, 6, 6, 5};

// Room the fast row writer wants free before each run of up to eight value
// bytes or each entity (eight bytes at most), so that what may follow
// without a look at the room, the value's end, the next value's start or the
// row's end with the terminator (at most 16 bytes), always fits.
constexpr ptrdiff_t kFastRoom = 24;

const char kRowStart[] = "<in><al>";
const char kRowEnd[] = "</al></in>";
const char kValueStart[] = "<a v=\"";
const char kValueEnd[] = "\"/>";
// The same pieces as the fast row writer stores them: every value is
// followed by its end and, in advance, the next value's start, which the
// row's end then overwrites.
const char kRowAndValueStart[] = "<in><al><a v=\"";
const char kValueEndAndStart[] = "\"/><a v=\"";

// Writes byte `c` escaped at `out`; returns the end.
char* writeEscapedByte(char* out, char c) {
  const char* entity;
  switch (c) {
    case '&':
      entity = "&amp;";
      break;
    case '<':
      entity = "&lt;";
      break;
    case '>':
      entity = "&gt;";
      break;
    case '"':
      entity = "&quot;";
      break;
    case '\'':
      entity = "&apos;";
      break;
    case '\n':
      entity = "&#10;";
      break;
    default:
      *out = c;
      return out + 1;
  }
  size_t n = std::strlen(entity);
  std::memcpy(out, entity, n);
  return out + n;
}

// Writes the `length` bytes of `text` escaped at `out`; returns the end.
char* writeEscaped(char* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) out = writeEscapedByte(out, text[i]);
  return out;
}

char* writeBytes(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

// Returns the length of `text` and adds to *extra what escaping adds.
size_t measureValue(const char* text, int64_t* extra) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  int64_t added = 0;
  for (; *p != 0; p++) added += kEscape.extra[*p];
  *extra += added;
  return static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(text));
}

// Writes the row at `out` while kFastRoom bytes stay free before each run
// of up to eight value bytes and before each entity, and adds each non-NULL
// value's length plus 18 to *valueBytes; returns the end, or NULL when the
// room ran short (what was written past the text is then garbage). Each
// plain byte costs one table look-up; a byte is read only once the one
// before it is known not to be the terminator.
char* writeRowFast(char* out, const char* limit, const char** values, int count,
                   int64_t* valueBytes) {
  // The row's start and the first value's start, or an empty row.
  if (limit - out < kFastRoom + 8) return nullptr;
  // The last place a step may start from; within the storage, as `out` is.
  const char* const lastStart = limit - kFastRoom;
  out = writeBytes(out, kRowAndValueStart, sizeof kRowAndValueStart - 1);
  int64_t bytes = 0;
  for (int v = 0; v < count; v++) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(values[v]);
    if (p == nullptr) {
      // A run of NULL values must not pass the end either.
      if (out > lastStart) return nullptr;
    } else {
      const unsigned char* start = p;
      for (;;) {
        if (out > lastStart) return nullptr;
        int i = 0;
        while (kByteClass.stops[p[i]] == 0) {
          out[i] = static_cast<char>(p[i]);
          if (++i == 8) break;
        }
        out += i;
        p += i;
        if (i == 8) continue;  // eight plain bytes
        unsigned char kind = kByteClass.entity[*p];
        if (kind == 0) break;  // the terminator
        if (out > lastStart) return nullptr;
        std::memcpy(out, kEntityText[kind], 8);
        out += kEntityLength[kind];
        p++;
      }
      bytes += (p - start) + 18;
    }
    // At most eight bytes went out since the room was last looked at.
    out = writeBytes(out, kValueEndAndStart, sizeof kValueEndAndStart - 1);
  }
  *valueBytes += bytes;
  out -= sizeof kValueStart - 1;  // no value follows
  return writeBytes(out, kRowEnd, sizeof kRowEnd - 1);
}

}  // namespace

void substituteEntities(const char* text, char** result) {
  TRC_ENTER("substituteEntities");
  *result = nullptr;
  if (text == nullptr || text[std::strcspn(text, "&<>\"'\n")] == 0) return;
  size_t length = std::strlen(text);
  char* escaped = static_cast<char*>(std::malloc(length * 6 + 1));
  if (escaped == nullptr) {
    TRC_LOG(TRC_ERROR, "malloc failed");
    return;
  }
  *writeEscaped(escaped, text, length) = 0;
  *result = escaped;
}

// Rows are the bulk of every response, so they are written straight into
// the buffer, escaping as they go, rather than appended piece by piece; the
// bytes are those substituteEntities gives. A row that fits the buffer's
// spare room with some to spare takes one pass (appendRowInPlace);
// otherwise it is measured once (planRow: the reservation before it needs
// the lengths too) and then written (writeRow). Which of the two writes a
// row changes neither its bytes nor the capacity the buffer ends with.
bool appendRowInPlace(VXR::String* buffer, const char** values, int count,
                      int64_t* valueBytes) {
  if (buffer->textBuffer == nullptr) return false;
  if (values == nullptr) count = 0;
  // The storage holds capacity + 1 bytes: the terminator may go at `limit`.
  const char* limit = buffer->textBuffer + buffer->capacity;
  int64_t bytes = 0;
  char* out = writeRowFast(buffer->textBuffer + buffer->length, limit, values,
                           count, &bytes);
  if (out == nullptr) {
    buffer->textBuffer[buffer->length] = 0;
    return false;
  }
  *out = 0;
  buffer->length = static_cast<int>(out - buffer->textBuffer);
  *valueBytes = bytes;
  return true;
}

void planRow(const char** values, int count, RowPlan* plan) {
  if (values == nullptr) count = 0;
  plan->valueBytes = 0;
  plan->rowBytes = sizeof kRowStart - 1 + sizeof kRowEnd - 1;
  for (int i = 0; i < count; i++) {
    plan->rowBytes += sizeof kValueStart - 1 + sizeof kValueEnd - 1;
    if (values[i] == nullptr) continue;
    int64_t extra = 0;
    size_t length = measureValue(values[i], &extra);
    plan->valueBytes += static_cast<int64_t>(length) + 18;
    plan->rowBytes += static_cast<int64_t>(length) + extra;
    if (i < RowPlan::kCached) {
      plan->length[i] = length;
      plan->escape[i] = extra != 0;
    }
  }
}

void writeRow(VXR::String* buffer, const char** values, int count,
              const RowPlan& plan) {
  if (values == nullptr) count = 0;
  int64_t total = static_cast<int64_t>(buffer->length) + plan.rowBytes;
  if (total >= INT_MAX) {
    buffer->reserve(INT_MAX);  // cannot be had: the buffer loses its storage
    return;
  }
  if (total > buffer->capacity) buffer->reserve(static_cast<int>(total));
  if (buffer->textBuffer == nullptr) return;
  char* out = buffer->textBuffer + buffer->length;
  out = writeBytes(out, kRowStart, sizeof kRowStart - 1);
  for (int i = 0; i < count; i++) {
    out = writeBytes(out, kValueStart, sizeof kValueStart - 1);
    if (values[i] != nullptr) {
      size_t length;
      bool escape;
      if (i < RowPlan::kCached) {
        length = plan.length[i];
        escape = plan.escape[i];
      } else {
        int64_t extra = 0;
        length = measureValue(values[i], &extra);
        escape = extra != 0;
      }
      out = escape ? writeEscaped(out, values[i], length)
                   : writeBytes(out, values[i], length);
    }
    out = writeBytes(out, kValueEnd, sizeof kValueEnd - 1);
  }
  out = writeBytes(out, kRowEnd, sizeof kRowEnd - 1);
  *out = 0;
  buffer->length = static_cast<int>(out - buffer->textBuffer);
}

void buildInstanceXMLSegment(VXR::String* buffer, const char** values,
                             int valueCount) {
  RowPlan plan;
  planRow(values, valueCount, &plan);
  writeRow(buffer, values, valueCount, plan);
}
