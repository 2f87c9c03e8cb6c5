// Base services: the agent environment, lazily set-up locks and sleeping.
//
// The module's state is either constant-initialised or created on first use
// and never destroyed, so the services work from static initialisers and
// from the destructors of static objects that run at exit.
#include "platform/BaseServices.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

extern char** environ;

void (*SVC_sleepHook)(int seconds) = nullptr;

namespace {

// The agent environment: owned "NAME=value" texts by name. Each key views
// the name part of its own text. Thread-safe through `mutex`.
struct AgentEnvironment {
  std::mutex mutex;
  std::unordered_map<std::string_view, char*> texts;
  // Texts replaced by a later SVC_PutEnv, kept because a reader may still
  // hold a pointer into them.
  std::vector<char*> replaced;
};

std::string_view NameOf(const char* text, const char* equals) {
  return std::string_view(text, static_cast<size_t>(equals - text));
}

// Copies the process environment; the first of duplicate names wins, as
// with getenv.
AgentEnvironment* SeedFromProcess() {
  AgentEnvironment* env = new AgentEnvironment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = strchr(*entry, '=');
    if (equals == nullptr || equals == *entry) continue;
    if (env->texts.count(NameOf(*entry, equals)) != 0) continue;
    char* copy = strdup(*entry);
    if (copy == nullptr) continue;
    env->texts.emplace(NameOf(copy, copy + (equals - *entry)), copy);
  }
  return env;
}

// Never destroyed: callers at exit still find it.
AgentEnvironment& Environment() {
  static AgentEnvironment* env = SeedFromProcess();
  return *env;
}

// Guards the set-up and disposal of every SVC_Lock.
std::mutex lockGuard;

// Returns the lock's mutex, initialising it on first use. The ready flag is
// read with acquire so that a thread seeing 1 also sees the set-up mutex.
pthread_mutex_t* ReadyMutex(SVC_Lock* lock) {
  if (__atomic_load_n(&lock->ready, __ATOMIC_ACQUIRE) == 0) {
    std::lock_guard<std::mutex> hold(lockGuard);
    if (__atomic_load_n(&lock->ready, __ATOMIC_RELAXED) == 0) {
      pthread_mutex_init(&lock->mutex, nullptr);
      __atomic_store_n(&lock->ready, 1, __ATOMIC_RELEASE);
    }
  }
  return &lock->mutex;
}

}  // namespace

const char* SVC_GetEnv(const char* name, const char* defaultValue) {
  if (name == nullptr) return defaultValue;
  AgentEnvironment& env = Environment();
  std::lock_guard<std::mutex> hold(env.mutex);
  auto found = env.texts.find(std::string_view(name));
  if (found == env.texts.end()) return defaultValue;
  return found->second + found->first.size() + 1;
}

void SVC_PutEnv(char* text) {
  if (text == nullptr) return;
  const char* equals = strchr(text, '=');
  if (equals == nullptr || equals == text) {
    free(text);
    return;
  }
  std::string_view name = NameOf(text, equals);
  AgentEnvironment& env = Environment();
  std::lock_guard<std::mutex> hold(env.mutex);
  auto found = env.texts.find(name);
  if (found != env.texts.end()) {
    char* current = found->second;
    if (strcmp(current, text) == 0) {
      free(text);  // same value: readers keep the pointer they have
      return;
    }
    env.replaced.push_back(current);
    env.texts.erase(found);
  }
  env.texts.emplace(name, text);
}

void SVC_GetLock(SVC_Lock* lock) { pthread_mutex_lock(ReadyMutex(lock)); }

void SVC_ReleaseLock(SVC_Lock* lock) {
  if (__atomic_load_n(&lock->ready, __ATOMIC_ACQUIRE) != 0)
    pthread_mutex_unlock(&lock->mutex);
}

void SVC_DestroyLock(SVC_Lock* lock) {
  std::lock_guard<std::mutex> hold(lockGuard);
  if (__atomic_load_n(&lock->ready, __ATOMIC_RELAXED) == 0) return;
  pthread_mutex_destroy(&lock->mutex);
  __atomic_store_n(&lock->ready, 0, __ATOMIC_RELEASE);
}

void SVC_Sleep(int seconds) {
  void (*hook)(int) = SVC_sleepHook;
  if (hook != nullptr) {
    hook(seconds);
    return;
  }
  if (seconds <= 0) return;
  timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int SVC_AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}
