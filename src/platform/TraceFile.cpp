// Trace service, where records go: standard error or the trace file, with the
// file's size limit, its rotation to FILE.1 and its reopen after an outside
// rename, and the write of each finished record.
//
// Every piece of state is constant-initialised and needs no destructor, so
// records can be written from static initialisers and destructors alike.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/BaseServices.h"
#include "platform/TraceInternal.h"

namespace trace_internal {

ssize_t (*writeHook)(int fd, const void* bytes, size_t length) = nullptr;

namespace {

// The signal handler's reopen reads these without a lock.
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free,
              "the trace file state must be lock-free");

// The descriptor records are written to: standard error or traceFile.
std::atomic<int> destination{STDERR_FILENO};
// Whether the destination is known to be a regular file, which cannot raise
// SIGPIPE; standard error may be anything, and may change under us.
std::atomic<bool> destinationIsRegular{false};
// A record was cut short (a full disk) and its line is still open: the next
// record starts with the newline that ends it.
std::atomic<bool> lineOpen{false};

// Serialises the changes of the trace file: a new file, a rotation, a
// reopen. Never held while a record is written, so a rotation can be
// started from the write of any record.
std::mutex fileMutex;
// Held shared by every write of a record and exclusively by a rotation, so
// that no write is still under way into a file once it has become FILE.1:
// such a record would be lost when the next rotation replaces FILE.1.
// Writers do not starve a rotation waiting for them.
pthread_rwlock_t writeLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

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
// The errno of a reopen that failed, until its record is written.
std::atomic<int> reopenError{0};
// The file's size limit (0: none) and about how many bytes the file holds:
// what it held when opened or last measured, plus the records written to it
// since. Only a write that takes the count past the limit measures the file
// and may rotate it, so a write without a limit costs one load.
std::atomic<uint64_t> fileLimit{0};
std::atomic<uint64_t> fileBytes{0};
// Whether a failed rotation has been reported; cleared by the next success.
std::atomic<bool> rotationTroubleReported{false};
// After a failed rotation the next try waits until this time (monotonic,
// nanoseconds): a rotation that keeps failing must not cost every record a
// rename.
std::atomic<int64_t> nextRotationTry{0};
std::atomic<uint64_t> rotationAttempts{0};

constexpr int64_t kRotationRetryNs = 1000000000;

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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

// Opens the trace file at `path` for appending. Async-signal-safe.
int OpenTraceFile(const char* path) {
  return SVC_AboveStandardStreams(
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

// Opens `path` and puts it in the place of the trace file, counting what it
// holds. Caller holds fileMutex. On failure errno tells why and nothing
// changed.
bool PutFileInPlaceLocked(const char* path) {
  int fd = OpenTraceFile(path);
  if (fd < 0) return false;
  struct stat st;
  bool known = fstat(fd, &st) == 0;
  uint64_t size = known ? static_cast<uint64_t>(st.st_size) : 0;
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
  destinationIsRegular.store(known && S_ISREG(st.st_mode),
                             std::memory_order_relaxed);
  lineOpen.store(false, std::memory_order_relaxed);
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

// Moves the file at `path` to FILE.1 and starts a new one, once no record
// is being written. Caller holds fileMutex. Returns 0 or an errno.
int MoveAsideLocked(const char* path, const struct stat& now) {
  rotationAttempts.fetch_add(1, std::memory_order_relaxed);
  pthread_rwlock_wrlock(&writeLock);
  BeginFileChange();
  int error = 0;
  struct stat named;
  // A file of ours that another program renamed away is only replaced by a
  // new file under the name.
  if (stat(path, &named) == 0 && named.st_dev == now.st_dev &&
      named.st_ino == now.st_ino) {
    char older[PATH_MAX + 2];
    snprintf(older, sizeof older, "%s.1", path);
    if (rename(path, older) != 0) error = errno;
  }
  if (error == 0 && !PutFileInPlaceLocked(path)) error = errno;
  EndFileChangeLocked();
  pthread_rwlock_unlock(&writeLock);
  return error;
}

// Measures the trace file when a record of `recordBytes` bytes has taken
// the count past `limit`; when the record would take the file itself past
// it, moves the file aside. Caller holds fileMutex. Returns 0, or the errno
// of a failure.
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
  int error = MoveAsideLocked(path, now);
  if (error == 0) fileBytes.fetch_add(recordBytes, std::memory_order_relaxed);
  return error;
}

// Rotates the file when needed before a record of `recordBytes` bytes is
// written. A failure is reported once until a rotation succeeds again, and
// tried again about once a second.
void KeepUnderLimit(size_t recordBytes, uint64_t limit) {
  int64_t now = MonotonicNs();
  if (now < nextRotationTry.load(std::memory_order_relaxed)) return;
  int error;
  {
    std::lock_guard<std::mutex> hold(fileMutex);
    error = RotateLocked(recordBytes, limit);
  }
  if (error == 0) {
    nextRotationTry.store(0, std::memory_order_relaxed);
    rotationTroubleReported.store(false, std::memory_order_relaxed);
    return;
  }
  // Set before the record below, which comes back through here.
  nextRotationTry.store(now + kRotationRetryNs, std::memory_order_relaxed);
  if (!rotationTroubleReported.exchange(true)) {
    char path[PATH_MAX];
    LoadPath(path);
    Complain(
        "cannot rotate trace file %s: %s; trying again about once a "
        "second",
        path, strerror(error));
  }
}

// Blocks SIGPIPE in the calling thread while it lives, and takes back a
// SIGPIPE that a write raised meanwhile, so that a reader gone from a pipe
// costs the record and never the process.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalGuard() {
    int error = errno;
    if (broken && !wasPending_) {
      timespec zero = {0, 0};
      while (sigtimedwait(&pipeOnly_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = error;
  }
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

  bool broken = false;  // a write failed with EPIPE

 private:
  sigset_t pipeOnly_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Writes `length` bytes; returns how many went out. A further write happens
// only when the kernel took part of them (a pipe, a full disk).
size_t WriteBytes(int fd, const char* bytes, size_t length,
                  PipeSignalGuard* guard) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = writeHook != nullptr
                    ? writeHook(fd, bytes + done, length - done)
                    : write(fd, bytes + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && guard != nullptr) guard->broken = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// Writes `text`, led by the newline that ends a record cut short before it,
// and keeps the line whole: a record cut short itself is ended with a
// newline, or the next record is.
void WriteLine(int fd, const std::string& text, PipeSignalGuard* guard) {
  std::string led;
  const std::string* out = &text;
  size_t lead = 0;
  if (lineOpen.exchange(false)) {
    led.reserve(text.size() + 1);
    led.push_back('\n');
    led.append(text);
    out = &led;
    lead = 1;
  }
  size_t done = WriteBytes(fd, out->data(), out->size(), guard);
  if (done == out->size()) return;
  if (done > lead) {
    if (WriteBytes(fd, "\n", 1, guard) != 1) lineOpen.store(true);
  } else if (done < lead) {
    lineOpen.store(true);  // the earlier record's line is still open
  }
}

}  // namespace

void WriteRecord(const std::string& record) {
  uint64_t limit = fileLimit.load(std::memory_order_relaxed);
  if (limit != 0 &&
      fileBytes.fetch_add(record.size(), std::memory_order_relaxed) +
              record.size() >
          limit)
    KeepUnderLimit(record.size(), limit);
  pthread_rwlock_rdlock(&writeLock);
  int fd = destination.load(std::memory_order_acquire);
  if (fd != STDERR_FILENO &&
      destinationIsRegular.load(std::memory_order_relaxed)) {
    WriteLine(fd, record, nullptr);
  } else {
    PipeSignalGuard guard;
    WriteLine(fd, record, &guard);
  }
  pthread_rwlock_unlock(&writeLock);
}

bool SetDestinationLocked(const char* path) {
  std::lock_guard<std::mutex> hold(fileMutex);
  BeginFileChange();
  bool done = true;
  if (path == nullptr || *path == '\0') {
    StorePathLocked("");
    destination.store(STDERR_FILENO, std::memory_order_release);
    lineOpen.store(false, std::memory_order_relaxed);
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

void SetFileLimitBytes(uint64_t limit) {
  std::lock_guard<std::mutex> hold(fileMutex);
  // Counted afresh, so that the next record measures a file already past
  // the new limit.
  fileBytes.store(limit, std::memory_order_relaxed);
  fileLimit.store(limit, std::memory_order_relaxed);
  nextRotationTry.store(0, std::memory_order_relaxed);
}

void ReportReopenFailure() {
  if (reopenError.load(std::memory_order_relaxed) == 0) return;
  int error = reopenError.exchange(0);
  if (error == 0) return;
  char path[PATH_MAX];
  LoadPath(path);
  Complain("cannot reopen trace file %s: %s; records go to the file as it was",
           path, strerror(error));
}

void LockFileBeforeFork() { fileMutex.lock(); }

void UnlockFileAfterFork() { fileMutex.unlock(); }

void ResetFileInChild() {
  // Threads that were writing in the parent do not exist here.
  pthread_rwlock_t fresh = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  writeLock = fresh;
}

uint64_t RotationAttempts() {
  return rotationAttempts.load(std::memory_order_relaxed);
}

}  // namespace trace_internal

using namespace trace_internal;

bool TRC_SetFile(const char* path) {
  EnsureLoaded();
  std::lock_guard<std::mutex> hold(settingsMutex);
  if (!SetDestinationLocked(path)) return false;
  BumpGeneration();
  return true;
}

bool TRC_SetFileLimit(const char* size) {
  EnsureLoaded();
  uint64_t limit;
  if (!ParseSize(size, &limit)) return false;
  SetFileLimitBytes(limit);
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
    int fd = OpenTraceFile(path);
    if (fd < 0) {
      // Reported by the next traced call, which the generation sends
      // through TRC_Sync: nothing here may format or allocate.
      reopenError.store(errno);
      BumpGeneration();
      break;
    }
    struct stat st;
    if (dup3(fd, target, O_CLOEXEC) >= 0 && fstat(fd, &st) == 0)
      fileBytes.store(static_cast<uint64_t>(st.st_size),
                      std::memory_order_relaxed);
    close(fd);
    if (fileSequence.load(std::memory_order_acquire) == before) break;
  }
  errno = savedErrno;
}
