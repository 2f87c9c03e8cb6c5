// Trace service, its settings: the classes in force, read from CP_TRACE and
// changed by TRC_SetClasses or by the control file that a thread of the
// service watches, and the generation word through which every function
// record learns of a change.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/BaseServices.h"
#include "platform/TraceInternal.h"

std::atomic<uint32_t> TRC_generation{1};

namespace trace_internal {

std::mutex settingsMutex;

namespace {

std::once_flag settingsLoaded;

// The classes written; read on every TRC_Sync.
std::atomic<unsigned> currentClasses{kDefaultClasses};
// The classes of CP_TRACE or TRC_SetClasses, under settingsMutex; they
// apply unless a control file holds valid classes.
unsigned baseClasses = kDefaultClasses;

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

// A record of the service to write once settingsMutex is let go.
struct Message {
  bool isError;
  std::string text;
};
using Messages = std::vector<Message>;

void WriteMessages(const Messages& messages) {
  for (const Message& m : messages) {
    if (m.isError) {
      Complain("%s", m.text.c_str());
    } else {
      Note("%s", m.text.c_str());
    }
  }
}

// ---- The control file ----

// The longest first line of a control file that is read.
constexpr size_t kControlLineMax = 255;

// What one look at the control file found.
struct ControlContent {
  enum State { kAbsent, kLine, kTooLong, kUnreadable };
  State state = kAbsent;
  int error = 0;  // kUnreadable: errno, or -1 for a file that is not regular
  char line[kControlLineMax + 1] = {};  // kLine: the first line, terminated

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

// Reads the start of the regular file open at `fd`: enough to tell a first
// line of kControlLineMax bytes, with "\r\n" after it, from a longer one.
ssize_t ReadControlStart(int fd, char* out, size_t size, int* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = -1;
    return -1;
  }
  ssize_t n;
  do {
    n = read(fd, out, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) *error = errno;
  return n;
}

// Looks at the control file without a lock. Only a regular file is read, so
// a FIFO or a device put there cannot hold the look up.
void ReadControlFile(const char* path, ControlContent* out) {
  *out = ControlContent();
  int fd = SVC_AboveStandardStreams(
      open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      out->state = ControlContent::kUnreadable;
      out->error = errno;
    }
    return;
  }
  char start[kControlLineMax + 2];
  ssize_t n = ReadControlStart(fd, start, sizeof start, &out->error);
  close(fd);
  if (n < 0) {
    out->state = ControlContent::kUnreadable;
    return;
  }
  size_t length = static_cast<size_t>(n);
  const char* newline = static_cast<const char*>(memchr(start, '\n', length));
  if (newline != nullptr) length = static_cast<size_t>(newline - start);
  if (length > 0 && start[length - 1] == '\r') length--;
  if (length > kControlLineMax ||
      (newline == nullptr && length == sizeof start)) {
    out->state = ControlContent::kTooLong;
    return;
  }
  memcpy(out->line, start, length);
  out->state = ControlContent::kLine;
}

// Makes the classes in force those of the control file when it holds valid
// ones, else the base classes. Caller holds settingsMutex. Returns whether
// the classes in force changed.
bool ApplyClassesLocked() {
  unsigned wanted = controlActive ? controlClasses : baseClasses;
  unsigned before = currentClasses.exchange(wanted, std::memory_order_relaxed);
  BumpGeneration();
  return before != wanted;
}

// Acts on what a look at the control file found when it differs from the
// look before; the records to write go to `messages`. Caller holds
// settingsMutex.
void ApplyControlLocked(const ControlContent& found, Messages* messages) {
  if (found == lastControl) return;
  lastControl = found;
  std::string where = std::string("trace control file ") + controlPath;
  unsigned flags = 0;
  switch (found.state) {
    case ControlContent::kAbsent:
      if (controlActive) {
        controlActive = false;
        if (ApplyClassesLocked())
          messages->push_back({false, where + " is gone; trace classes now " +
                                          TRC_ClassesText(baseClasses)});
      }
      return;
    case ControlContent::kUnreadable:
      messages->push_back({true, "cannot read " + where + ": " +
                                     (found.error < 0 ? "not a regular file"
                                                      : strerror(found.error)) +
                                     "; classes unchanged"});
      return;
    case ControlContent::kTooLong:
      messages->push_back({true, where + ": its first line is longer than " +
                                     std::to_string(kControlLineMax) +
                                     " bytes; classes unchanged"});
      return;
    case ControlContent::kLine:
      if (!ParseClasses(found.line, &flags)) {
        messages->push_back({true, where + ": " + found.line +
                                       " names an unknown class; classes "
                                       "unchanged"});
        return;
      }
      controlActive = true;
      controlClasses = flags;
      if (ApplyClassesLocked())
        messages->push_back(
            {false,
             "trace classes now " + TRC_ClassesText(flags) + " from " + where});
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
    Messages messages;
    {
      std::lock_guard<std::mutex> hold(settingsMutex);
      if (serial == controlSerial) ApplyControlLocked(found, &messages);
    }
    WriteMessages(messages);
  }
}

// Starts the control thread with every signal blocked: a signal the program
// waits for in one thread (SIGCHLD with sigtimedwait, say) must never be
// taken by this one. Caller holds settingsMutex.
bool StartWatcherLocked(Messages* messages) {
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
    messages->push_back(
        {true, std::string("cannot start the trace control thread: ") +
                   strerror(rc)});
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
bool SetControlFileLocked(const char* path, Messages* messages) {
  free(controlPath);
  controlPath = path != nullptr && *path != '\0' ? strdup(path) : nullptr;
  controlSerial++;
  lastControl = ControlContent();
  controlActive = false;
  if (controlPath != nullptr) {
    ControlContent found;
    ReadControlFile(controlPath, &found);
    ApplyControlLocked(found, messages);
  }
  ApplyClassesLocked();
  if (controlPath == nullptr || watcherRunning) return true;
  return StartWatcherLocked(messages);
}

// A fork() copies the trace mutexes in whatever state other threads hold
// them, and the child has none of those threads (nor the control thread).
// Holding both mutexes across the fork hands the child unlocked ones.
void LockBeforeFork() {
  settingsMutex.lock();
  LockFileBeforeFork();
}

void UnlockAfterFork() {
  UnlockFileAfterFork();
  settingsMutex.unlock();
}

void UnlockInChild() {
  ResetFileInChild();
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
  SetFileLimitBytes(limit);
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
    Messages messages;
    SetControlFileLocked(control, &messages);
    WriteMessages(messages);
  }
  BumpGeneration();
}

}  // namespace

void EnsureLoaded() { std::call_once(settingsLoaded, LoadSettings); }

void BumpGeneration() {
  uint32_t current = TRC_generation.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = current + 1;
    if (next == 0) next = 1;
  } while (!TRC_generation.compare_exchange_weak(
      current, next, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace trace_internal

using namespace trace_internal;

unsigned TRC_Sync(TRC_FunctionRecord* record) {
  EnsureLoaded();
  ReportReopenFailure();
  if (record == nullptr) return currentClasses.load(std::memory_order_relaxed);
  // The generation first: classes stored before a bump are seen with it.
  uint32_t generation = record->generation->load(std::memory_order_acquire);
  unsigned flags = currentClasses.load(std::memory_order_relaxed);
  record->flags.store(flags, std::memory_order_relaxed);
  record->cachedGeneration.store(generation, std::memory_order_release);
  return flags;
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

std::string TRC_ClassesText(unsigned flags) {
  if ((flags & kAllClasses) == kAllClasses) return "all";
  std::string text;
  for (const ClassName& entry : kClassNames) {
    if (entry.flags == 0 || entry.flags == kAllClasses) continue;
    if ((flags & entry.flags) == 0) continue;
    if (!text.empty()) text.push_back(',');
    text.append(entry.name);
  }
  return text.empty() ? "none" : text;
}

unsigned TRC_CurrentClasses() {
  EnsureLoaded();
  return currentClasses.load(std::memory_order_relaxed);
}

bool TRC_SetControlFile(const char* path) {
  EnsureLoaded();
  Messages messages;
  bool started;
  {
    std::lock_guard<std::mutex> hold(settingsMutex);
    started = SetControlFileLocked(path, &messages);
  }
  WriteMessages(messages);
  return started;
}
