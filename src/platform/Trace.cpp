// Trace service, the records: each is one line (or more when its text holds
// newlines) built whole in memory and handed to one write (TraceFile.cpp),
// so records of several threads never mix and each is in the file when its
// call returns. The layout is
//   <UTC time> <thread> <unit> <function>:<line> <class> <text>
// for example
//   2026-12-16T07:01:02.123456Z 12345 CPCI.cpp cp_SendData:812 error text
#include "platform/Trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/TraceInternal.h"

namespace trace_internal {

namespace {

TRC_DEFINE_UNIT("Trace.cpp");

// Records of the service's own, about its settings and its file.
constexpr TRC_FunctionRecord loadRecord(&trc_unit_, "TRC_LoadSettings",
                                        __LINE__);

// The label of a record: its highest class bit, "always" for none.
const char* LabelOfClass(unsigned cls) {
  if (cls & TRC_ERROR) return "error";
  if (cls & TRC_STATE) return "state";
  if (cls & TRC_FLOW) return "flow";
  if (cls & TRC_DETAIL) return "detail";
  return "always";
}

// The calling thread's id, fetched once per thread: a system call per
// record would cost as much as the write itself. A forked child forgets the
// id of its only thread.
thread_local long threadId = 0;

long ThreadId() {
  if (threadId == 0) {
#ifdef SYS_gettid
    threadId = syscall(SYS_gettid);
#else
    static std::atomic<long> next{1};
    threadId = next.fetch_add(1);
#endif
  }
  return threadId;
}

void AppendTimestamp(std::string* out) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  int n = snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                   utc.tm_min, utc.tm_sec, now.tv_nsec / 1000);
  if (n > 0) out->append(text, static_cast<size_t>(n));
}

// Starts a record: time, thread, unit, function:line and class label.
void StartRecord(std::string* out, const TRC_FunctionRecord* record, int line,
                 unsigned cls) {
  out->reserve(256);
  AppendTimestamp(out);
  const char* unit = "-";
  const char* function = "-";
  if (record != nullptr) {
    if (record->unit != nullptr && record->unit->fileName != nullptr)
      unit = record->unit->fileName;
    if (record->functionName != nullptr) function = record->functionName;
  }
  char text[64];
  int n = snprintf(text, sizeof text, " %ld ", ThreadId());
  out->append(text, static_cast<size_t>(n));
  out->append(unit);
  out->push_back(' ');
  out->append(function);
  n = snprintf(text, sizeof text, ":%d %s ", line, LabelOfClass(cls));
  out->append(text, static_cast<size_t>(n));
}

// Appends printf-formatted text; one pass when it fits a small buffer.
void AppendFormatted(std::string* out, const char* format, va_list args) {
  if (format == nullptr) return;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n);
  if (length < sizeof small) {
    out->append(small, length);
    return;
  }
  size_t start = out->size();
  out->resize(start + length + 1);
  vsnprintf(&(*out)[start], length + 1, format, args);
  out->resize(start + length);
}

void AppendFormatted(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void AppendFormatted(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatted(out, format, args);
  va_end(args);
}

void EndLine(std::string* out) {
  if (out->empty() || out->back() != '\n') out->push_back('\n');
}

// Builds and writes a record whose text is printf-formatted.
void WriteFormatted(const TRC_FunctionRecord* record, int line, unsigned cls,
                    const char* format, va_list args) {
  std::string text;
  StartRecord(&text, record, line, cls);
  AppendFormatted(&text, format, args);
  EndLine(&text);
  WriteRecord(text);
}

// A record of the service itself, without touching the settings.
void Report(unsigned cls, const char* format, va_list args) {
  WriteFormatted(&loadRecord, loadRecord.functionLine, cls, format, args);
}

// Shows `length` bytes as text; see TRC_Dump for the escapes.
void AppendBytes(std::string* out, const unsigned char* bytes, int length) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < length; i++) {
    unsigned char c = bytes[i];
    if (c == '\\') {
      out->append("\\\\");
    } else if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
      out->push_back(static_cast<char>(c));
    } else {
      char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
      out->append(escape, sizeof escape);
    }
  }
}

}  // namespace

void Complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report(TRC_ERROR, format, args);
  va_end(args);
}

void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report(TRC_STATE, format, args);
  va_end(args);
}

void ForgetThreadId() { threadId = 0; }

}  // namespace trace_internal

using namespace trace_internal;

void TRC_Event(TRC_FunctionRecord* record, int line, int kind, int value) {
  EnsureLoaded();
  std::string text;
  StartRecord(&text, record, line, TRC_FLOW);
  switch (kind) {
    case TRC_EVENT_ENTRY:
      text.append("enter");
      break;
    case TRC_EVENT_EXIT_VALUE:
      AppendFormatted(&text, "exit rc=%d", value);
      break;
    case TRC_EVENT_EXIT:
      text.append("exit");
      break;
    default:
      AppendFormatted(&text, "event %d", kind);
      break;
  }
  EndLine(&text);
  WriteRecord(text);
}

void TRC_Printf(TRC_FunctionRecord* record, int line, unsigned cls,
                const char* format, ...) {
  EnsureLoaded();
  va_list args;
  va_start(args, format);
  WriteFormatted(record, line, cls, format, args);
  va_end(args);
}

void TRC_Dump(TRC_FunctionRecord* record, int line, const void* buffer,
              int length, const char* format, int argument) {
  EnsureLoaded();
  std::string text;
  StartRecord(&text, record, line, TRC_DETAIL);
  if (format != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    AppendFormatted(&text, format, argument);
#pragma GCC diagnostic pop
  }
  EndLine(&text);
  if (buffer != nullptr && length > 0) {
    text.reserve(text.size() + static_cast<size_t>(length) + 1);
    AppendBytes(&text, static_cast<const unsigned char*>(buffer), length);
    EndLine(&text);
  }
  WriteRecord(text);
}
