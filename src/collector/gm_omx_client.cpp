// The collector: a data provider that answers the agent's data requests for
// its three attribute groups by running the collection script and turning
// the cache file the script leaves into rows.
//
// Built twice: as the program (with main) and, with GM_OMX_CLIENT_NO_MAIN,
// as a library of the parts the tests call.
#include "collector/gm_omx_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cpci/cpci.h"
#include "platform/Trace.h"

TRC_DEFINE_UNIT("gm_omx_client.cpp");

const int gm_epoch_widths[GM_EPOCH_FIELDS] = {256, 256, 12, 5, 5,
                                              5,   50,  50, 50};
const int gm_epoch_all_widths[GM_EPOCH_ALL_FIELDS] = {256, 256, 12, 12, 5,   5,
                                                      5,   50,  50, 50, 128, 1};
const int gm_pkt_refs_widths[GM_PKT_REFS_FIELDS] = {
    1023, 1023, 5, 32, 256, 12, 64, 50, 50, 50, 1023, 256};

namespace {

// A cache line is read in pieces of at most kLineSize - 1 bytes; a longer
// physical line yields several pieces, each parsed as a line of its own.
constexpr size_t kLineSize = 4096;

// The rows that stand in when there is no data: Epoch_All's default row and
// Packet_References' not-found row, both empty values closed by "2".
const char* const kEpochAllDefaultRow[GM_EPOCH_ALL_FIELDS] = {
    "", "", "", "", "", "", "", "", "", "", "", "2"};
const char* const kPktRefsNotFoundRow[GM_PKT_REFS_FIELDS + 1] = {
    "", "", "", "", "", "", "", "", "", "", "", "", "2"};

// Reads the next piece of a line, newline included, into `line` (kLineSize
// bytes) and terminates it. Returns its length in bytes, which counts NULs
// read from the file; 0 at the end of the file or on a read error.
size_t readPiece(FILE* file, char* line) {
  size_t length = 0;
  while (length < kLineSize - 1) {
    int c = getc_unlocked(file);
    if (c == EOF) break;
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  line[length] = '\0';
  return length;
}

// Cuts the `length` bytes of `line` into `fieldCount` values in place and
// points values[0 .. fieldCount-1] at them. Each field before a ';' is
// terminated at its width (the byte written is the first one cut off, or
// the ';' itself). The last field is the rest of the line, compacted
// leftwards to drop CR, LF and NUL, cut to its width and terminated; the
// byte line[length] may be overwritten. Positions after the first missing
// ';' get an empty text. The values live as long as `line` holds this
// piece. Returns the number of separators found; 0 means no row.
int splitFields(char* line, size_t length, const int* widths, int fieldCount,
                const char** values) {
  char* rest = line;
  size_t restLength = length;
  int found = 0;
  for (int i = 0; i < fieldCount - 1; ++i) {
    char* separator = found == i
                          ? static_cast<char*>(memchr(rest, ';', restLength))
                          : nullptr;
    if (separator == nullptr) {
      values[i] = "";
      continue;
    }
    size_t fieldLength = static_cast<size_t>(separator - rest);
    size_t kept = fieldLength < static_cast<size_t>(widths[i])
                      ? fieldLength
                      : static_cast<size_t>(widths[i]);
    rest[kept] = '\0';
    values[i] = rest;
    rest = separator + 1;
    restLength -= fieldLength + 1;
    ++found;
  }
  if (found == 0) return 0;
  size_t width = static_cast<size_t>(widths[fieldCount - 1]);
  size_t kept = 0;
  for (size_t k = 0; k < restLength && kept < width; ++k) {
    char c = rest[k];
    if (c != '\r' && c != '\n' && c != '\0') rest[kept++] = c;
  }
  rest[kept] = '\0';
  values[fieldCount - 1] = rest;
  return found;
}

}  // namespace

void gm_slide_tail(char* text, long position, long shift) {
  if (shift == 0) return;
  char* tail = text + position;
  size_t length = strlen(tail) + 1;
  // memmove copies backwards or forwards as the overlap needs.
  memmove(tail + shift, tail, length);
}

bool gm_compose_cache_home(const char* setting, char* out) {
  if (setting == nullptr || setting[0] == '\0') setting = GM_DEFAULT_CACHE_HOME;
  size_t length = strlen(setting);
  const char* slash = setting[length - 1] == '/' ? "" : "/";
  int n = snprintf(out, GM_TEXT_SIZE, "%s%s", setting, slash);
  return n >= 0 && static_cast<size_t>(n) < GM_TEXT_SIZE;
}

bool gm_compose_cache_name(const char* cacheHome, const char* namePart,
                           const char* requestId, char* out) {
  out[0] = '\0';
  if (strchr(requestId, '/') != nullptr) return false;
  int n =
      snprintf(out, GM_TEXT_SIZE, "%s%s%s.log", cacheHome, namePart, requestId);
  if (n < 0 || static_cast<size_t>(n) >= GM_TEXT_SIZE) {
    out[0] = '\0';
    return false;
  }
  return true;
}

int gm_parse_script_timeout(const char* setting) {
  if (setting == nullptr || setting[0] == '\0') return 0;
  long seconds = 0;
  for (const char* p = setting; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    seconds = seconds * 10 + (*p - '0');
    if (seconds > 86400L * 365) return -1;
  }
  return static_cast<int>(seconds);
}

int gm_parse_workers(const char* setting) {
  if (setting == nullptr || setting[0] == '\0') return 1;
  int workers = 0;
  for (const char* p = setting; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    workers = workers * 10 + (*p - '0');
    if (workers > GM_MAX_WORKERS) return -1;
  }
  return workers >= 1 ? workers : -1;
}

int setValsFromCache(const char* requestId, const char* cacheFile,
                     const int* widths, int fieldCount,
                     gm_omx_attr_group_e group, bool defaultRow,
                     bool* cacheSeen) {
  TRC_ENTER("setValsFromCache");
  if (defaultRow) {
    if (group != GM_EPOCH_ALL) TRC_RETURN(5);
    const char** row = const_cast<const char**>(kEpochAllDefaultRow);
    if (cp_SetAttributeValues(row, GM_EPOCH_ALL_FIELDS, requestId) != 0) {
      TRC_LOG(TRC_ERROR, "Error setting attribute Epoch_All values");
      TRC_RETURN(2);
    }
    TRC_RETURN(0);
  }
  if (fieldCount < 1 || fieldCount > GM_MAX_FIELDS) {
    TRC_LOG(TRC_ERROR, "Invalid field count %d", fieldCount);
    TRC_RETURN(5);
  }

  int fd = open(cacheFile, O_RDONLY | O_CLOEXEC);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "r");
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    if (group == GM_PKT_REFS) {
      TRC_LOG(TRC_DETAIL, "Cache %s not found", cacheFile);
      const char** row = const_cast<const char**>(kPktRefsNotFoundRow);
      if (cp_SetAttributeValues(row, GM_PKT_REFS_FIELDS + 1, requestId) != 0) {
        TRC_LOG(TRC_DETAIL, "Error setting Pkt_Refs attribute values");
        TRC_RETURN(4);
      }
      TRC_RETURN(0);
    }
    TRC_LOG(TRC_ERROR, "Cache %s not found", cacheFile);
    TRC_RETURN(1);
  }

  *cacheSeen = true;
  TRC_LOG(TRC_DETAIL, "Parsing cache %s", cacheFile);
  int result = 0;
  char line[kLineSize];
  const char* values[GM_MAX_FIELDS + 1];
  size_t length;
  while ((length = readPiece(file, line)) > 0) {
    TRC_LOG(TRC_DETAIL, "Parsing line %s", line);
    if (splitFields(line, length, widths, fieldCount, values) == 0) continue;
    int refused;
    switch (group) {
      case GM_EPOCH:
        refused = cp_SetAttributeValues(values, fieldCount, requestId);
        result = refused != 0 ? 3 : 0;
        if (refused) TRC_LOG(TRC_ERROR, "Error setting Epoch attribute values");
        break;
      case GM_EPOCH_ALL:
        refused = cp_SetAttributeValues(values, fieldCount, requestId);
        result = refused != 0 ? 2 : 0;
        if (refused)
          TRC_LOG(TRC_ERROR, "Error setting attribute Epoch_All values");
        break;
      case GM_PKT_REFS:
        values[fieldCount] = "1";
        refused = cp_SetAttributeValues(values, fieldCount + 1, requestId);
        result = refused != 0 ? 4 : 0;
        if (refused)
          TRC_LOG(TRC_ERROR, "Error setting Pkt_Refs attribute values");
        break;
    }
  }
  if (feof(file)) {
    TRC_LOG(TRC_DETAIL, "Cache file was read successfully");
  } else {
    TRC_LOG(TRC_ERROR, "I/O error while feof(%s)", cacheFile);
  }
  fclose(file);
  TRC_RETURN(result);
}

#ifndef GM_OMX_CLIENT_NO_MAIN

#include <memory>
#include <vector>

#include "collector/ScriptRunner.h"
#include "collector/ScriptWatchdog.h"
#include "collector/WorkerPool.h"

extern char** environ;

namespace {

// The helpers below write their records as main's own: they take main's
// function record and flag word under the names the TRC_ macros use.
#define GM_MAIN_TRACE \
  TRC_FunctionRecord &trc_record_, const MainTraceFlags &trc_scope_
#define GM_MAIN_TRACE_ARGS trc_record_, trc_scope_

// A flag word of main's record. main is called once and runs for months, so
// the request loop fetches it afresh for every request: a change of the
// trace classes reaches the collector's own records at the next request.
struct MainTraceFlags {
  explicit MainTraceFlags(unsigned fetched) : flags(fetched) {}
  MainTraceFlags(const TRC_Scope& scope) : flags(scope.flags) {}
  const unsigned flags;
};

// Paths composed at start-up and kept for the life of the process.
struct Paths {
  char cacheHome[GM_TEXT_SIZE];
  char scriptPath[GM_TEXT_SIZE];
  char scriptHome[GM_TEXT_SIZE];  // scriptPath and one blank
};

// Input values of the latest request-started notification.
struct InputValues {
  char famuuid[51];
  char repuuid[51];
  char concat[GM_TEXT_SIZE];

  void reset() {
    strcpy(famuuid, "0");
    strcpy(repuuid, "unknown");
    strcpy(concat, "unknown");
  }
};

// How one attribute group is served.
struct GroupInfo {
  const char* name;
  const char* handle;
  gm_omx_attr_group_e group;
  const char* namePart;    // of the cache file name
  const char* subCommand;  // of the script
  const int* widths;
  int fieldCount;
  // Code answered when the script's status is not 0; 0 means the cache file
  // is parsed whatever the status.
  int scriptFailedCode;
  // Status for which the group's default row is sent; -1 for none.
  int defaultRowStatus;
};

const GroupInfo kGroups[] = {
    {"Epoch", "myh1", GM_EPOCH, "epochdp", "get_one_epoch", gm_epoch_widths,
     GM_EPOCH_FIELDS, 3, -1},
    {"Epoch_All", "myh2", GM_EPOCH_ALL, "epoch", "get_epoch",
     gm_epoch_all_widths, GM_EPOCH_ALL_FIELDS, 0, 1},
    {"Packet_References", "myh3", GM_PKT_REFS, "pktref", "list_one_pkt",
     gm_pkt_refs_widths, GM_PKT_REFS_FIELDS, 4, -1},
};

const GroupInfo* findGroup(const void* handle) {
  if (handle == nullptr) return nullptr;
  for (const GroupInfo& info : kGroups) {
    if (strcmp(static_cast<const char*>(handle), info.handle) == 0)
      return &info;
  }
  return nullptr;
}

bool handleIs(const void* handle, const char* text) {
  return handle != nullptr &&
         strcmp(static_cast<const char*>(handle), text) == 0;
}

void copyCut(char* out, size_t size, const char* value) {
  snprintf(out, size, "%s", value != nullptr ? value : "");
}

// Composes the paths and checks the script, writing a record for every
// failure and the summary records. Returns whether every check passed.
bool checkPaths(Paths* paths, GM_MAIN_TRACE) {
  bool ready = true;
  if (!gm_compose_cache_home(getenv("GM_CACHE_HOME"), paths->cacheHome)) {
    TRC_LOG(TRC_ERROR, "sprintf failed to create cache_home");
    ready = false;
  }
  const char* installRoot = getenv("VORNEHOME");
  paths->scriptPath[0] = '\0';
  if (installRoot == nullptr) {
    TRC_LOG(TRC_ERROR, "VORNEHOME must be defined.");
    ready = false;
  } else {
    snprintf(paths->scriptPath, GM_TEXT_SIZE, "%s/sol286/qv/bin/unix_wrap",
             installRoot);
  }
  int n = snprintf(paths->scriptHome, GM_TEXT_SIZE, "%s ", paths->scriptPath);
  if (n < 0 || static_cast<size_t>(n) >= GM_TEXT_SIZE) {
    TRC_LOG(TRC_ERROR, "sprintf failed to create script_home");
    ready = false;
    if (paths->scriptHome[0] != '\0')
      TRC_LOG(TRC_ERROR, "script_home is: %s", paths->scriptHome);
  }
  int fd = open(paths->scriptPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    TRC_LOG(TRC_ERROR, "Cannot find unix_wrap script");
    ready = false;
  } else {
    close(fd);
  }
  TRC_LOG(TRC_ERROR, "cache_home is %s", paths->cacheHome);
  TRC_LOG(TRC_ERROR, "script_home is %s", paths->scriptHome);
  return ready;
}

// Builds the script's environment once: the collector's own, with
// GM_CACHE_HOME set to the cache directory when it was not set (or empty),
// so that the script always finds the directory the collector reads.
char** buildScriptEnvironment(const char* cacheHome) {
  static char setting[GM_TEXT_SIZE + 16];
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  char** envp = static_cast<char**>(calloc(count + 2, sizeof(char*)));
  if (envp == nullptr) return environ;
  const char* current = getenv("GM_CACHE_HOME");
  bool replace = current == nullptr || current[0] == '\0';
  snprintf(setting, sizeof setting, "GM_CACHE_HOME=%s", cacheHome);
  size_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    if (replace && strncmp(environ[i], "GM_CACHE_HOME=", 14) == 0) continue;
    envp[out++] = environ[i];
  }
  if (replace) envp[out++] = setting;
  envp[out] = nullptr;
  return envp;
}

// Takes the input values of a CP_REQUESTSTARTED request.
void takeInputValues(const cp_Request* request, InputValues* inputs,
                     GM_MAIN_TRACE) {
  inputs->reset();
  bool epoch = handleIs(request->attrGroupHandle, "myh1");
  bool pktRefs = handleIs(request->attrGroupHandle, "myh3");
  int counted = 0;
  for (const RequestInfo* item = request->requestInfoHead; item != nullptr;
       item = item->next) {
    const char* name = item->name != nullptr ? item->name : "";
    TRC_LOG(TRC_DETAIL, "Received datum name=%s with value=%s", name,
            item->value != nullptr ? item->value : "");
    if (epoch && strcmp(name, "FAMUUID") == 0) {
      copyCut(inputs->famuuid, sizeof inputs->famuuid, item->value);
      ++counted;
    } else if (epoch && strcmp(name, "REPUUID") == 0) {
      copyCut(inputs->repuuid, sizeof inputs->repuuid, item->value);
    } else if (pktRefs && strcmp(name, "CONCAT") == 0) {
      copyCut(inputs->concat, sizeof inputs->concat, item->value);
      ++counted;
    }
  }
  if (counted == 0 && epoch) TRC_LOG(TRC_ERROR, "Received NO data for Epoch!");
  if (counted == 0 && pktRefs)
    TRC_LOG(TRC_ERROR, "Received NO data for Packet_References!");
}

// Writes the script's input for list_one_pkt: exactly `text`, no line end.
// A file already under the name is truncated in place, so it keeps its owner
// and mode, and works in a directory the collector may not write. A link
// (planted to have us write elsewhere) is refused rather than followed, and
// a pipe rather than waited on for a reader.
bool writeInputFile(const char* name, const char* text) {
  int fd = open(
      name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
      0666);
  if (fd < 0) return false;
  size_t length = strlen(text);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// Runs the script for one data request and returns its status.
int runScript(const Paths& paths, const GroupInfo& info, const char* id,
              const InputValues& inputs, ScriptRunner* runner, GM_MAIN_TRACE) {
  char* argv[6] = {const_cast<char*>(paths.scriptPath),
                   const_cast<char*>(info.subCommand),
                   const_cast<char*>(id),
                   nullptr,
                   nullptr,
                   nullptr};
  if (info.group == GM_EPOCH) {
    argv[3] = const_cast<char*>(inputs.famuuid);
    argv[4] = const_cast<char*>(inputs.repuuid);
  }
  if (TRC_ON(TRC_DETAIL)) {
    char command[4 * GM_TEXT_SIZE];
    int length = snprintf(command, sizeof command, "%s%s", paths.scriptHome,
                          info.subCommand);
    for (int i = 2; argv[i] != nullptr && length >= 0 &&
                    static_cast<size_t>(length) < sizeof command;
         ++i) {
      length +=
          snprintf(command + length, sizeof command - length, " %s", argv[i]);
    }
    TRC_Printf(&trc_record_, __LINE__, TRC_DETAIL, "Executing command %s",
               command);
  }
  int status = runner->run(argv);
  if (runner->spawnError() != 0)
    TRC_LOG(TRC_ERROR, "Could not start %s: %s", paths.scriptPath,
            strerror(runner->spawnError()));
  if (runner->timedOut())
    TRC_LOG(TRC_ERROR, "Script still running after %d seconds; killed",
            runner->timeoutSeconds());
  TRC_LOG(TRC_DETAIL, "\nCommand returned with status %d", status);
  return status;
}

// Serves one CP_COLLECTDATA request completely: input check, cache file
// name, script run, rows, clean-up and the answer.
void serveDataRequest(const cp_Request* request, const Paths& paths,
                      const InputValues& inputs, ScriptRunner* runner,
                      GM_MAIN_TRACE) {
  bool cacheSeen = false;
  TRC_LOG(TRC_DETAIL, "Received CP_COLLECTDATA");
  const char* id = request->requestId != nullptr ? request->requestId : "";
  const GroupInfo* info = findGroup(request->attrGroupHandle);
  char cacheName[GM_TEXT_SIZE];
  cacheName[0] = '\0';
  int result = 0;
  if (info == nullptr) {
    // The library only hands over requests of registered groups.
    TRC_LOG(TRC_ERROR, "Data request %s for an unknown group", id);
    result = 5;
  } else if (info->group == GM_EPOCH && strlen(inputs.famuuid) < 32) {
    result = 6;
  } else if (info->group == GM_PKT_REFS && inputs.concat[0] == '\0') {
    result = 6;
  } else if (!gm_compose_cache_name(paths.cacheHome, info->namePart, id,
                                    cacheName)) {
    result = 5;
  } else if (info->group == GM_PKT_REFS &&
             !writeInputFile(cacheName, inputs.concat)) {
    TRC_LOG(TRC_ERROR, "Could not write cache %s", cacheName);
    result = 4;
  }

  if (result != 0) {
    TRC_LOG(TRC_DETAIL, "Invalid input data received");
  } else {
    int status =
        runScript(paths, *info, id, inputs, runner, GM_MAIN_TRACE_ARGS);
    if (status != 0 && info->scriptFailedCode != 0) {
      result = info->scriptFailedCode;
    } else {
      result = setValsFromCache(id, cacheName, info->widths, info->fieldCount,
                                info->group, status == info->defaultRowStatus,
                                &cacheSeen);
    }
  }

  if (cacheName[0] != '\0' && !cacheSeen) {
    int fd = open(cacheName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      close(fd);
      cacheSeen = true;
    }
  }
  if (cacheSeen && remove(cacheName) != 0)
    TRC_LOG(TRC_ERROR, "Could not remove cache %s", cacheName);

  if (result != 0) {
    cp_SendError(result, id);
  } else if (cp_SendData(id) != 0) {
    TRC_LOG(TRC_ERROR, "Failed to send data");
  }
}

// Data requests received while every worker is busy wait in the pool up to
// this many; beyond, the next ones wait unread on the connection, as they
// do in the one-at-a-time collector.
constexpr size_t kMaxWaitingRequests = 1024;

// What serves data requests side by side when GM_WORKERS is above 1: a pool
// of threads, each with a script runner of its own, and one watchdog that
// keeps the time limit of every script.
struct DataWorkers {
  DataWorkers(int count, char* const* envp, int timeout)
      : watchdog(timeout),
        runners(makeRunners(count, envp, &watchdog)),
        pool(count, kMaxWaitingRequests) {}

  static std::vector<std::unique_ptr<ScriptRunner>> makeRunners(
      int count, char* const* envp, ScriptWatchdog* watchdog) {
    std::vector<std::unique_ptr<ScriptRunner>> made;
    for (int i = 0; i < count; ++i)
      made.push_back(std::make_unique<ScriptRunner>(envp, watchdog));
    return made;
  }

  ScriptWatchdog watchdog;
  std::vector<std::unique_ptr<ScriptRunner>> runners;  // one per worker
  WorkerPool pool;  // last: its threads end before the runners go
};

// Hands a data request to the workers with a copy of the input values as
// they stand now, so a request-started notification that arrives later
// changes only the requests received after it. The worker answers the
// request and releases it; a request dropped at shutdown is only released,
// like one still unread on the connection.
void submitDataRequest(DataWorkers* workers, cp_Request* request,
                       const InputValues& inputs, const Paths& paths,
                       GM_MAIN_TRACE) {
  workers->pool.submit([=, &paths, &trc_record_](int worker) {
    if (worker == WorkerPool::kDropped) {
      TRC_LOG(TRC_DETAIL, "Shutting down: data request %s not served",
              request->requestId != nullptr ? request->requestId : "");
    } else {
      serveDataRequest(request, paths, inputs,
                       workers->runners[static_cast<size_t>(worker)].get(),
                       GM_MAIN_TRACE_ARGS);
    }
    TRC_LOG(TRC_DETAIL, "Freeing request");
    cp_FreeRequest(request);
  });
}

// Takes no new work and waits for the scripts that run (each within the
// time limit, when there is one), so that every answer has gone out and no
// script or cache file is left when the connection closes.
void stopWorkers(DataWorkers* workers) {
  if (workers != nullptr) workers->pool.finish();
}

// Serves requests until the agent stops the collector. With `workers`, data
// requests are served on the workers' threads and `runner` is not used. The
// classes are fetched afresh for each request, so that a change made while
// the collector runs shows in its own records too.
void requestLoop(const Paths& paths, ScriptRunner* runner, DataWorkers* workers,
                 TRC_FunctionRecord& trc_record_) {
  InputValues inputs;
  inputs.reset();
  for (;;) {
    cp_Request* request = nullptr;
    int rc = cp_WaitForRequest(&request);
    const MainTraceFlags trc_scope_(TRC_Flags(&trc_record_));
    if (rc != 0) {
      TRC_LOG(TRC_ERROR, "Error in cp_WaitForRequest");
      cp_FreeRequest(request);  // the library hands over a record even here
      stopWorkers(workers);
      TRC_LOG(TRC_DETAIL, "Out of the loop!");
      return;
    }
    switch (request->type) {
      case CP_COLLECTDATA:
        if (workers != nullptr) {
          submitDataRequest(workers, request, inputs, paths,
                            GM_MAIN_TRACE_ARGS);
          continue;
        }
        serveDataRequest(request, paths, inputs, runner, GM_MAIN_TRACE_ARGS);
        break;
      case CP_REQUESTSTARTED:
        takeInputValues(request, &inputs, GM_MAIN_TRACE_ARGS);
        break;
      case CP_REQUESTSTOPPED:
        break;
      case CP_SHUTDOWN:
        TRC_LOG(TRC_DETAIL, "Received CP_SHUTDOWN");
        stopWorkers(workers);
        if (cp_CloseConnection() != 0)
          TRC_LOG(TRC_ERROR, "Failed to close connection");
        TRC_LOG(TRC_DETAIL, "Freeing request");
        cp_FreeRequest(request);
        TRC_LOG(TRC_DETAIL, "Out of the loop!");
        return;
      default:
        TRC_LOG(TRC_ERROR, "Failed to recognize request type=%d",
                request->type);
        TRC_LOG(TRC_DETAIL, "Freeing request");
        cp_FreeRequest(request);
        stopWorkers(workers);
        TRC_LOG(TRC_DETAIL, "Out of the loop!");
        return;
    }
    TRC_LOG(TRC_DETAIL, "Freeing request");
    cp_FreeRequest(request);
  }
}

// Puts a new trace file in the place of one that logrotate renamed; its
// postrotate sends SIGHUP. TRC_ReopenFile is async-signal-safe.
void reopenTraceFile(int) { TRC_ReopenFile(); }

// With a trace file, SIGHUP reopens it rather than ending the collector.
void reopenTraceFileOnHangup() {
  const char* file = getenv("CP_TRACE_FILE");
  if (file == nullptr || file[0] == '\0') return;
  struct sigaction hangup = {};
  hangup.sa_handler = reopenTraceFile;
  hangup.sa_flags = SA_RESTART;
  sigemptyset(&hangup.sa_mask);
  sigaction(SIGHUP, &hangup, nullptr);
}

// Opens the connection as a multi-threaded provider: its response buffers
// are then released after each answer, as answers come from many threads.
int openMultiThreaded() {
  char property[] = "CP_MULTITHREADED=1";
  char* properties[] = {property};
  return cp_OpenConnectionWithProperties(properties, 1);
}

// The request loop with `count` workers. A process that cannot start every
// thread goes on with those it has, or serves on the main thread alone.
void serveSideBySide(const Paths& paths, int count, char* const* envp,
                     int timeout, GM_MAIN_TRACE) {
  DataWorkers workers(count, envp, timeout);
  int started = workers.pool.workers();
  if (started < count)
    TRC_LOG(TRC_ERROR, "Started %d of %d workers", started, count);
  if (!workers.watchdog.keepsLimit())
    TRC_LOG(TRC_ERROR,
            "No thread for GM_SCRIPT_TIMEOUT: scripts run unlimited");
  if (started == 0) {
    requestLoop(paths, workers.runners[0].get(), nullptr, trc_record_);
  } else {
    requestLoop(paths, nullptr, &workers, trc_record_);
  }
}

}  // namespace

int main(int, char**) {
  TRC_ENTER("main");
  reopenTraceFileOnHangup();
  const char* workersSetting = getenv("GM_WORKERS");
  int workers = gm_parse_workers(workersSetting);
  if (workers < 0) {
    TRC_LOG(TRC_ERROR,
            "Ignoring GM_WORKERS=%s: not a whole number from 1 to %d",
            workersSetting, GM_MAX_WORKERS);
    workers = 1;
  }
  int rc = workers > 1 ? openMultiThreaded() : cp_OpenConnection();
  if (rc != 0) {
    TRC_LOG(TRC_ERROR, "Unable to open connection for Tessel agent");
    TRC_RETURN(rc);
  }
  for (const GroupInfo& info : kGroups) {
    if (cp_RegisterAttrGroup(info.name, 1, info.handle) != 0)
      TRC_LOG(TRC_ERROR, "Failed to register attr group %s", info.handle);
  }
  if (cp_RegistrationComplete() != 0)
    TRC_LOG(TRC_ERROR, "Failed to complete registration");

  static Paths paths;
  bool ready = checkPaths(&paths, GM_MAIN_TRACE_ARGS);
  if (!ready) {
    TRC_LOG(TRC_ERROR, "Shutting down Custom Data Provider");
    cp_CloseConnection();
    TRC_LOG(TRC_DETAIL, "Out of the loop!");
    TRC_RETURN(0);
  }

  const char* timeoutSetting = getenv("GM_SCRIPT_TIMEOUT");
  int timeout = gm_parse_script_timeout(timeoutSetting);
  if (timeout < 0) {
    TRC_LOG(TRC_ERROR, "Ignoring GM_SCRIPT_TIMEOUT=%s: not a whole number",
            timeoutSetting);
    timeout = 0;
  }
  char** envp = buildScriptEnvironment(paths.cacheHome);
  if (workers > 1) {
    serveSideBySide(paths, workers, envp, timeout, GM_MAIN_TRACE_ARGS);
  } else {
    ScriptRunner runner(envp, timeout);
    requestLoop(paths, &runner, nullptr, trc_record_);
  }
  if (envp != environ) free(envp);
  TRC_RETURN(0);
}

#endif  // GM_OMX_CLIENT_NO_MAIN
