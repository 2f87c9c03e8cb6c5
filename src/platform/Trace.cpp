// Trace service: settings, record layout and the write of each record.
//
// A record is one line (or more when its text holds newlines) built whole in
// memory and handed to one write(2), so records of several threads never mix
// and each is in the file when its call returns. The layout is
//   <UTC time> <thread> <unit> <function>:<line> <class> <text>
// for example
//   2026-12-16T07:01:02.123456Z 12345 CPCI.cpp cp_SendData:812 error text
// Every piece of state below is constant-initialised, so the service works
// from static initialisers and static destructors alike.
#include "platform/Trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

std::atomic<uint32_t> TRC_generation{1};

namespace {

TRC_DEFINE_UNIT("Trace.cpp");

constexpr unsigned kAllClasses = TRC_DETAIL | TRC_STATE | TRC_FLOW | TRC_ERROR;
constexpr unsigned kDefaultClasses = TRC_ERROR;

// The classes written; read on every TRC_Sync.
std::atomic<unsigned> currentClasses{kDefaultClasses};
// The descriptor records are written to: standard error or traceFile.
std::atomic<int> destination{STDERR_FILENO};
// Serialises the changes of settings; never held while a record is written.
std::mutex settingsMutex;
// The descriptor of the trace file, under settingsMutex. Once open it keeps
// its number for good: a new file is put in its place with dup3, which a
// concurrent write sees either before or after, never half-way, and a write
// can never reach a descriptor reused for something else.
int traceFile = -1;
std::once_flag settingsLoaded;

// Records of the service's own complaints about its settings.
constexpr TRC_FunctionRecord loadRecord(&trc_unit_, "TRC_LoadSettings",
                                        __LINE__);

struct ClassName {
  const char* name;
  unsigned flags;
};
constexpr ClassName kClassNames[] = {
    {"error", TRC_ERROR},   {"state", TRC_STATE}, {"flow", TRC_FLOW},
    {"detail", TRC_DETAIL}, {"all", kAllClasses}, {"none", 0},
};

// Looks up one word of a classes text; false when it names no class.
bool ClassOfWord(const char* word, size_t length, unsigned* flags) {
  for (const ClassName& entry : kClassNames) {
    if (strlen(entry.name) == length &&
        strncasecmp(entry.name, word, length) == 0) {
      *flags = entry.flags;
      return true;
    }
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parses a comma list of class words into `*flags`. NULL or a list without
// words gives the default. False, leaving `*flags` alone, on an unknown word.
bool ParseClasses(const char* text, unsigned* flags) {
  unsigned result = 0;
  bool anyWord = false;
  const char* p = text == nullptr ? "" : text;
  for (;;) {
    while (IsBlank(*p)) p++;
    const char* word = p;
    while (*p != '\0' && *p != ',') p++;
    const char* end = p;
    while (end > word && IsBlank(end[-1])) end--;
    if (end > word) {
      unsigned wordFlags;
      if (!ClassOfWord(word, end - word, &wordFlags)) return false;
      result |= wordFlags;
      anyWord = true;
    }
    if (*p == '\0') break;
    p++;
  }
  *flags = anyWord ? result : kDefaultClasses;
  return true;
}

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
// id of its only thread (see LoadSettings).
thread_local long threadId = 0;

void ForgetThreadId() { threadId = 0; }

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

// Writes the finished record with one write(2); a further write happens
// only when the kernel took part of it (a pipe or a full disk).
void WriteRecord(const std::string& record) {
  int fd = destination.load(std::memory_order_acquire);
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes a record of the service itself, without touching the settings.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char* format, ...) {
  std::string record;
  StartRecord(&record, &loadRecord, loadRecord.functionLine, TRC_ERROR);
  va_list args;
  va_start(args, format);
  AppendFormatted(&record, format, args);
  va_end(args);
  EndLine(&record);
  WriteRecord(record);
}

// Moves the generation on, skipping 0. Caller holds settingsMutex, so the
// read and the store cannot race with another change.
void BumpGeneration() {
  uint32_t next = TRC_generation.load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;
  TRC_generation.store(next, std::memory_order_release);
}

// Points records at `path`, or at standard error for NULL or "". Caller
// holds settingsMutex. On failure errno tells why and nothing changed.
bool SetDestinationLocked(const char* path) {
  if (path == nullptr || *path == '\0') {
    destination.store(STDERR_FILENO, std::memory_order_release);
    return true;
  }
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (traceFile < 0) {
    traceFile = fd;
  } else {
    int replaced = dup3(fd, traceFile, O_CLOEXEC);
    int error = errno;
    close(fd);
    if (replaced < 0) {
      errno = error;
      return false;
    }
  }
  destination.store(traceFile, std::memory_order_release);
  return true;
}

// Reads CP_TRACE_FILE and CP_TRACE once, on the first use of the service.
void LoadSettings() {
  std::lock_guard<std::mutex> hold(settingsMutex);
  pthread_atfork(nullptr, nullptr, ForgetThreadId);
  const char* path = getenv("CP_TRACE_FILE");
  if (path != nullptr && *path != '\0' && !SetDestinationLocked(path)) {
    Complain("cannot open trace file %s: %s; tracing to standard error", path,
             strerror(errno));
  }
  const char* classes = getenv("CP_TRACE");
  unsigned flags = kDefaultClasses;
  if (!ParseClasses(classes, &flags)) {
    Complain("CP_TRACE=%s names an unknown class; tracing errors only",
             classes);
  }
  currentClasses.store(flags, std::memory_order_relaxed);
  BumpGeneration();
}

void EnsureLoaded() { std::call_once(settingsLoaded, LoadSettings); }

// Builds and writes a record whose text is printf-formatted.
void Emit(const TRC_FunctionRecord* record, int line, unsigned cls,
          const char* format, va_list args) {
  EnsureLoaded();
  std::string text;
  StartRecord(&text, record, line, cls);
  AppendFormatted(&text, format, args);
  EndLine(&text);
  WriteRecord(text);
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

unsigned TRC_Sync(TRC_FunctionRecord* record) {
  EnsureLoaded();
  if (record == nullptr) return currentClasses.load(std::memory_order_relaxed);
  // The generation first: classes stored before a bump are seen with it.
  uint32_t generation = record->generation->load(std::memory_order_acquire);
  unsigned flags = currentClasses.load(std::memory_order_relaxed);
  record->flags.store(flags, std::memory_order_relaxed);
  record->cachedGeneration.store(generation, std::memory_order_release);
  return flags;
}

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
  va_list args;
  va_start(args, format);
  Emit(record, line, cls, format, args);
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

bool TRC_SetClasses(const char* classes) {
  EnsureLoaded();
  unsigned flags;
  if (!ParseClasses(classes, &flags)) return false;
  std::lock_guard<std::mutex> hold(settingsMutex);
  currentClasses.store(flags, std::memory_order_relaxed);
  BumpGeneration();
  return true;
}

bool TRC_SetFile(const char* path) {
  EnsureLoaded();
  std::lock_guard<std::mutex> hold(settingsMutex);
  if (!SetDestinationLocked(path)) return false;
  BumpGeneration();
  return true;
}

unsigned TRC_CurrentClasses() {
  EnsureLoaded();
  return currentClasses.load(std::memory_order_relaxed);
}
