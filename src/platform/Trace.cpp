// Trace service: settings, record layout and the write of each record.
//
// A record is one line (or more when its text holds newlines) built whole in
// memory and handed to one write(2), so records of several threads never mix
// and each is in the file when its call returns. The layout is
//   <UTC time> <thread> <unit> <function>:<line> <class> <text>
// for example
//   2026-12-16T07:01:02.123456Z 12345 CPCI.cpp cp_SendData:812 error text
// Every piece of state below is constant-initialised and needs no
// destructor, so the service works from static initialisers and static
// destructors alike, and the control thread may run on while the process
// exits.
#include "platform/Trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

std::atomic<uint32_t> TRC_generation{1};

namespace {

TRC_DEFINE_UNIT("Trace.cpp");

constexpr unsigned kAllClasses = TRC_DETAIL | TRC_STATE | TRC_FLOW | TRC_ERROR;
constexpr unsigned kDefaultClasses = TRC_ERROR;

// The signal handler's reopen reads these without a lock.
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free,
              "the trace file state must be lock-free");

// The classes written; read on every TRC_Sync.
std::atomic<unsigned> currentClasses{kDefaultClasses};
// The descriptor records are written to: standard error or traceFile.
std::atomic<int> destination{STDERR_FILENO};
// Serialises the changes of settings. Taken before fileMutex when both are.
std::mutex settingsMutex;
std::once_flag settingsLoaded;

// The classes of CP_TRACE or TRC_SetClasses, under settingsMutex; they
// apply unless a control file holds valid classes.
unsigned baseClasses = kDefaultClasses;

// Serialises the changes of the trace file: a new file, a rotation, a
// reopen. Never held while a record is written, so a rotation can be
// started from the write of any record.
std::mutex fileMutex;
// The descriptor of the trace file, changed under fileMutex. Once open it
// keeps its number for good: a new file is put in its place with dup3,
// which a concurrent write sees either before or after, never half-way, and
// a write can never reach a descriptor reused for something else.
std::atomic<int> traceFile{-1};
// The name of the trace file ("" while records go to standard error),
// written under fileMutex with fileSequence odd, so that TRC_ReopenFile can
// read it without a lock and tell a copy made during a change.
std::atomic<char> filePath[PATH_MAX];
std::atomic<uint32_t> fileSequence{0};
// Set by a reopen that met a change under way; the change reopens once more
// when it ends, so the reopen is not lost.
std::atomic<bool> reopenPending{false};
// The file's size limit (0: none) and about how many bytes the file holds:
// what it held when opened or last measured, plus the records written to it
// since. Only a write that takes the count past the limit measures the file
// and may rotate it, so a write without a limit costs one load.
std::atomic<uint64_t> fileLimit{0};
std::atomic<uint64_t> fileBytes{0};
// Whether a failed rotation has been reported; cleared by the next success.
std::atomic<bool> rotationTroubleReported{false};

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

void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Stores the name of the trace file for TRC_ReopenFile. Caller holds
// fileMutex, between BeginFileChange and EndFileChangeLocked.
void StorePathLocked(const char* path) {
  size_t i = 0;
  for (; path != nullptr && path[i] != '\0' && i < PATH_MAX - 1; i++)
    filePath[i].store(path[i], std::memory_order_relaxed);
  filePath[i].store('\0', std::memory_order_relaxed);
}

// Copies the name of the trace file into `out` (PATH_MAX bytes). Returns
// its length: 0 while records go to standard error.
size_t LoadPath(char* out) {
  size_t i = 0;
  for (; i < PATH_MAX - 1; i++) {
    out[i] = filePath[i].load(std::memory_order_relaxed);
    if (out[i] == '\0') return i;
  }
  out[i] = '\0';
  return i;
}

// Marks the start of a change of the trace file. Caller holds fileMutex.
void BeginFileChange() {
  fileSequence.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

// Opens `path` and puts it in the place of the trace file, counting what it
// holds. Caller holds fileMutex. On failure errno tells why and nothing
// changed.
bool PutFileInPlaceLocked(const char* path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  int current = traceFile.load(std::memory_order_relaxed);
  if (current < 0) {
    traceFile.store(fd, std::memory_order_release);
  } else {
    int replaced = dup3(fd, current, O_CLOEXEC);
    int error = errno;
    close(fd);
    if (replaced < 0) {
      errno = error;
      return false;
    }
  }
  fileBytes.store(size, std::memory_order_relaxed);
  return true;
}

// Marks the end of a change of the trace file, then carries out a reopen
// that met the change under way. Caller holds fileMutex.
void EndFileChangeLocked() {
  fileSequence.fetch_add(1);
  while (reopenPending.exchange(false)) {
    char path[PATH_MAX];
    BeginFileChange();
    if (LoadPath(path) > 0) PutFileInPlaceLocked(path);
    fileSequence.fetch_add(1, std::memory_order_release);
  }
}

// Measures the trace file when a record of `recordBytes` bytes has taken
// the count past `limit`; when the record would take the file itself past
// it, moves the file to FILE.1 and starts a new one. A file of ours that
// another program renamed away is only replaced by a new file under the
// name. Caller holds fileMutex. Returns 0, or the errno of a failure.
int RotateLocked(size_t recordBytes, uint64_t limit) {
  char path[PATH_MAX];
  int fd = traceFile.load(std::memory_order_relaxed);
  struct stat now;
  if (LoadPath(path) == 0 || fd < 0 || fstat(fd, &now) != 0) {
    fileBytes.store(0, std::memory_order_relaxed);  // nothing to limit
    return 0;
  }
  uint64_t size = static_cast<uint64_t>(now.st_size);
  if (size == 0 || size + recordBytes <= limit) {
    fileBytes.store(size + recordBytes, std::memory_order_relaxed);
    return 0;
  }
  BeginFileChange();
  int error = 0;
  struct stat named;
  if (stat(path, &named) == 0 && named.st_dev == now.st_dev &&
      named.st_ino == now.st_ino) {
    char older[PATH_MAX + 2];
    snprintf(older, sizeof older, "%s.1", path);
    if (rename(path, older) != 0) error = errno;
  }
  if (error == 0 && !PutFileInPlaceLocked(path)) error = errno;
  if (error == 0) fileBytes.fetch_add(recordBytes, std::memory_order_relaxed);
  EndFileChangeLocked();
  return error;
}

// Rotates the file when needed before a record of `recordBytes` bytes is
// written; a failure is reported once until a rotation succeeds again.
void KeepUnderLimit(size_t recordBytes, uint64_t limit) {
  int error;
  {
    std::lock_guard<std::mutex> hold(fileMutex);
    error = RotateLocked(recordBytes, limit);
  }
  if (error == 0) {
    rotationTroubleReported.store(false, std::memory_order_relaxed);
  } else if (!rotationTroubleReported.exchange(true)) {
    char path[PATH_MAX];
    LoadPath(path);
    Complain("cannot rotate trace file %s: %s", path, strerror(error));
  }
}

// Writes the finished record with one write(2); a further write happens
// only when the kernel took part of it (a pipe or a full disk).
void WriteRecord(const std::string& record) {
  uint64_t limit = fileLimit.load(std::memory_order_relaxed);
  if (limit != 0 &&
      fileBytes.fetch_add(record.size(), std::memory_order_relaxed) +
              record.size() >
          limit)
    KeepUnderLimit(record.size(), limit);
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
  std::lock_guard<std::mutex> hold(fileMutex);
  BeginFileChange();
  bool done = true;
  if (path == nullptr || *path == '\0') {
    StorePathLocked("");
    destination.store(STDERR_FILENO, std::memory_order_release);
  } else if ((done = PutFileInPlaceLocked(path))) {
    StorePathLocked(path);
    destination.store(traceFile.load(std::memory_order_relaxed),
                      std::memory_order_release);
  }
  int error = errno;
  EndFileChangeLocked();
  errno = error;
  return done;
}

// Reads a size: digits with an optional suffix k, M or G (either case);
// NULL or "" is 0. False on anything else or on overflow.
bool ParseSize(const char* text, uint64_t* bytes) {
  if (text == nullptr || *text == '\0') {
    *bytes = 0;
    return true;
  }
  uint64_t value = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (p == text) return false;
  int shift = 0;
  switch (*p) {
    case '\0':
      break;
    case 'k':
    case 'K':
      shift = 10;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'g':
    case 'G':
      shift = 30;
      break;
    default:
      return false;
  }
  if (*p != '\0' && p[1] != '\0') return false;
  if (value > (UINT64_MAX >> shift)) return false;
  *bytes = value << shift;
  return true;
}

// ---- The control file ----

// The first line of a control file is read up to this many bytes less one.
constexpr size_t kControlLineMax = 256;

// What one look at the control file found.
struct ControlContent {
  enum State { kAbsent, kLine, kUnreadable };
  State state = kAbsent;
  int error = 0;  // kUnreadable: errno, or -1 for a file that is not regular
  char line[kControlLineMax] = {};  // kLine: the first line, terminated

  bool operator==(const ControlContent& other) const {
    return state == other.state && error == other.error &&
           memcmp(line, other.line, sizeof line) == 0;
  }
};

// The control file's state, under settingsMutex. The serial tells a look
// begun before a change of the file's name from one begun after.
char* controlPath = nullptr;  // NULL: no control file
unsigned controlSerial = 0;
ControlContent lastControl;   // what the latest look found
bool controlActive = false;   // the file holds valid classes ...
unsigned controlClasses = 0;  // ... these
bool watcherRunning = false;

// Looks at the control file without a lock. Only a regular file is read, so
// a FIFO or a device put there cannot hold the look up.
void ReadControlFile(const char* path, ControlContent* out) {
  *out = ControlContent();
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      out->state = ControlContent::kUnreadable;
      out->error = errno;
    }
    return;
  }
  struct stat st;
  ssize_t n = -1;
  if (fstat(fd, &st) != 0) {
    out->error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    out->error = -1;
  } else {
    do {
      n = read(fd, out->line, kControlLineMax - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) out->error = errno;
  }
  close(fd);
  if (n < 0) {
    out->state = ControlContent::kUnreadable;
    memset(out->line, 0, sizeof out->line);
    return;
  }
  size_t length = static_cast<size_t>(n);
  const char* newline =
      static_cast<const char*>(memchr(out->line, '\n', length));
  if (newline != nullptr) length = static_cast<size_t>(newline - out->line);
  if (length > 0 && out->line[length - 1] == '\r') length--;
  memset(out->line + length, 0, sizeof out->line - length);
  out->state = ControlContent::kLine;
}

// Makes the classes in force those of the control file when it holds valid
// ones, else the base classes. Caller holds settingsMutex.
void ApplyClassesLocked() {
  currentClasses.store(controlActive ? controlClasses : baseClasses,
                       std::memory_order_relaxed);
  BumpGeneration();
}

// Acts on what a look at the control file found when it differs from the
// look before; a text to report goes to `complaints`. Caller holds
// settingsMutex.
void ApplyControlLocked(const ControlContent& found,
                        std::vector<std::string>* complaints) {
  if (found == lastControl) return;
  lastControl = found;
  unsigned flags = 0;
  switch (found.state) {
    case ControlContent::kAbsent:
      if (controlActive) {
        controlActive = false;
        ApplyClassesLocked();
      }
      return;
    case ControlContent::kUnreadable:
      complaints->push_back(
          std::string("cannot read trace control file ") + controlPath + ": " +
          (found.error < 0 ? "not a regular file" : strerror(found.error)) +
          "; classes unchanged");
      return;
    case ControlContent::kLine:
      if (!ParseClasses(found.line, &flags)) {
        complaints->push_back(std::string("trace control file ") + controlPath +
                              ": " + found.line +
                              " names an unknown class; classes unchanged");
        return;
      }
      controlActive = true;
      controlClasses = flags;
      ApplyClassesLocked();
      return;
  }
}

void SleepAboutASecond() {
  timespec left = {1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// The control thread: looks at the control file about once a second and
// ends when no control file is set any more.
void* WatchControlFile(void*) {
  for (;;) {
    SleepAboutASecond();
    std::string path;
    unsigned serial;
    {
      std::lock_guard<std::mutex> hold(settingsMutex);
      if (controlPath == nullptr) {
        watcherRunning = false;
        return nullptr;
      }
      path = controlPath;
      serial = controlSerial;
    }
    ControlContent found;
    ReadControlFile(path.c_str(), &found);
    std::vector<std::string> complaints;
    {
      std::lock_guard<std::mutex> hold(settingsMutex);
      if (serial == controlSerial) ApplyControlLocked(found, &complaints);
    }
    for (const std::string& text : complaints) Complain("%s", text.c_str());
  }
}

// Starts the control thread with every signal blocked: a signal the program
// waits for in one thread (SIGCHLD with sigtimedwait, say) must never be
// taken by this one. Caller holds settingsMutex.
bool StartWatcherLocked(std::vector<std::string>* complaints) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, WatchControlFile, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    complaints->push_back(
        std::string("cannot start the trace control thread: ") + strerror(rc));
    return false;
  }
  // It cannot end before the caller lets go of settingsMutex, so the
  // handle is still good here.
  pthread_setname_np(thread, "cpci-trace");  // for ps and top
  watcherRunning = true;
  return true;
}

// Takes the classes from the control file at `path` (NULL or "": none),
// read at once, and has the control thread watch it. Caller holds
// settingsMutex. Returns false when the thread could not be started.
bool SetControlFileLocked(const char* path,
                          std::vector<std::string>* complaints) {
  free(controlPath);
  controlPath = path != nullptr && *path != '\0' ? strdup(path) : nullptr;
  controlSerial++;
  lastControl = ControlContent();
  controlActive = false;
  if (controlPath != nullptr) {
    ControlContent found;
    ReadControlFile(controlPath, &found);
    ApplyControlLocked(found, complaints);
  }
  ApplyClassesLocked();
  if (controlPath == nullptr || watcherRunning) return true;
  return StartWatcherLocked(complaints);
}

// A fork() copies the trace mutexes in whatever state other threads hold
// them, and the child has none of those threads (nor the control thread).
// Holding both mutexes across the fork hands the child unlocked ones.
void LockBeforeFork() {
  settingsMutex.lock();
  fileMutex.lock();
}

void UnlockAfterFork() {
  fileMutex.unlock();
  settingsMutex.unlock();
}

void UnlockInChild() {
  UnlockAfterFork();
  ForgetThreadId();
  watcherRunning = false;
}

// Reads the settings from the environment once, on the first use of the
// service.
void LoadSettings() {
  std::lock_guard<std::mutex> hold(settingsMutex);
  pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockInChild);
  const char* path = getenv("CP_TRACE_FILE");
  if (path != nullptr && *path != '\0' && !SetDestinationLocked(path)) {
    Complain("cannot open trace file %s: %s; tracing to standard error", path,
             strerror(errno));
  }
  const char* size = getenv("CP_TRACE_FILE_MAX");
  uint64_t limit = 0;
  if (!ParseSize(size, &limit)) {
    Complain(
        "CP_TRACE_FILE_MAX=%s is not a size; the trace file is not limited",
        size);
  }
  fileLimit.store(limit, std::memory_order_relaxed);
  const char* classes = getenv("CP_TRACE");
  unsigned flags = kDefaultClasses;
  if (!ParseClasses(classes, &flags)) {
    Complain("CP_TRACE=%s names an unknown class; tracing errors only",
             classes);
  }
  baseClasses = flags;
  currentClasses.store(flags, std::memory_order_relaxed);
  const char* control = getenv("CP_TRACE_CONTROL");
  if (control != nullptr && *control != '\0') {
    std::vector<std::string> complaints;
    SetControlFileLocked(control, &complaints);
    for (const std::string& text : complaints) Complain("%s", text.c_str());
  }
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
  baseClasses = flags;
  ApplyClassesLocked();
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

bool TRC_SetControlFile(const char* path) {
  EnsureLoaded();
  std::vector<std::string> complaints;
  bool started;
  {
    std::lock_guard<std::mutex> hold(settingsMutex);
    started = SetControlFileLocked(path, &complaints);
  }
  for (const std::string& text : complaints) Complain("%s", text.c_str());
  return started;
}

bool TRC_SetFileLimit(const char* size) {
  EnsureLoaded();
  uint64_t limit;
  if (!ParseSize(size, &limit)) return false;
  std::lock_guard<std::mutex> hold(fileMutex);
  // Counted afresh, so that the next record measures a file already past
  // the new limit.
  fileBytes.store(limit, std::memory_order_relaxed);
  fileLimit.store(limit, std::memory_order_relaxed);
  return true;
}

uint64_t TRC_FileLimit() {
  EnsureLoaded();
  return fileLimit.load(std::memory_order_relaxed);
}

void TRC_ReopenFile() {
  int savedErrno = errno;
  // A change made meanwhile by another thread opens the file afresh
  // itself; a few rounds settle on what it left.
  for (int round = 0; round < 4; round++) {
    uint32_t before = fileSequence.load(std::memory_order_acquire);
    if (before & 1) {
      // Sequentially consistent, as is the end of a change: either the
      // change still under way sees the request when it ends, or this sees
      // that it ended (and may have looked too early), and looks again.
      reopenPending.store(true);
      if (fileSequence.load() == before) break;
      continue;
    }
    char path[PATH_MAX];
    size_t length = LoadPath(path);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (fileSequence.load(std::memory_order_relaxed) != before) continue;
    int target = traceFile.load(std::memory_order_acquire);
    if (length == 0 || target < 0) break;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) break;
    struct stat st;
    if (dup3(fd, target, O_CLOEXEC) >= 0 && fstat(fd, &st) == 0)
      fileBytes.store(static_cast<uint64_t>(st.st_size),
                      std::memory_order_relaxed);
    close(fd);
    if (fileSequence.load(std::memory_order_acquire) == before) break;
  }
  errno = savedErrno;
}
