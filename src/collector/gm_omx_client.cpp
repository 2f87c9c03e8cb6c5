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
#include <sys/stat.h>
#include <time.h>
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

// The rows that stand in when there is no data: Epoch_All's default row and
// Packet_References' not-found row, both empty values closed by "2".
const char* const kEpochAllDefaultRow[GM_EPOCH_ALL_FIELDS] = {
    "", "", "", "", "", "", "", "", "", "", "", "2"};
const char* const kPktRefsNotFoundRow[GM_PKT_REFS_FIELDS + 1] = {
    "", "", "", "", "", "", "", "", "", "", "", "", "2"};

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

namespace {

// What a file that is not a regular file is, for the record that refuses it.
const char* kindOfFile(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Opens the cache file for reading, accepting only a regular file: a FIFO
// would block the request for good, and a link, followed as root, could
// have the collector read any file. Returns the stream, or null with
// *refusal naming what stands there instead when something does.
FILE* openCacheFile(const char* cacheFile, const char** refusal) {
  *refusal = nullptr;
  int fd = open(cacheFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) *refusal = "a symbolic link";
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *refusal = kindOfFile(st.st_mode);
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}

// setValsFromCache, also telling how many rows the library accepted and
// whether the file was refused for its type (and is to be left in place).
int readCacheRows(const char* requestId, const char* cacheFile,
                  const int* widths, int fieldCount, gm_omx_attr_group_e group,
                  bool defaultRow, bool* cacheSeen, int* rowsSent,
                  bool* refused) {
  TRC_ENTER("setValsFromCache");
  *rowsSent = 0;
  *refused = false;
  if (defaultRow) {
    if (group != GM_EPOCH_ALL) TRC_RETURN(5);
    const char** row = const_cast<const char**>(kEpochAllDefaultRow);
    if (cp_SetAttributeValues(row, GM_EPOCH_ALL_FIELDS, requestId) != 0) {
      TRC_LOG(TRC_ERROR, "Error setting attribute Epoch_All values");
      TRC_RETURN(2);
    }
    *rowsSent = 1;
    TRC_RETURN(0);
  }
  if (fieldCount < 1 || fieldCount > GM_MAX_FIELDS) {
    TRC_LOG(TRC_ERROR, "Invalid field count %d", fieldCount);
    TRC_RETURN(5);
  }

  const char* refusal;
  FILE* file = openCacheFile(cacheFile, &refusal);
  if (file == nullptr) {
    // Answered as a missing file; what stands there is left for a person
    // to look at.
    if (refusal != nullptr) {
      *refused = true;
      TRC_LOG(TRC_ERROR, "Cache %s is %s, not a regular file; left in place",
              cacheFile, refusal);
    }
    if (group == GM_PKT_REFS) {
      if (refusal == nullptr)
        TRC_LOG(TRC_DETAIL, "Cache %s not found", cacheFile);
      const char** row = const_cast<const char**>(kPktRefsNotFoundRow);
      if (cp_SetAttributeValues(row, GM_PKT_REFS_FIELDS + 1, requestId) != 0) {
        TRC_LOG(TRC_DETAIL, "Error setting Pkt_Refs attribute values");
        TRC_RETURN(4);
      }
      *rowsSent = 1;
      TRC_RETURN(0);
    }
    if (refusal == nullptr) TRC_LOG(TRC_ERROR, "Cache %s not found", cacheFile);
    TRC_RETURN(1);
  }

  *cacheSeen = true;
  TRC_LOG(TRC_DETAIL, "Parsing cache %s", cacheFile);
  int result = 0;
  // One buffer for the whole file, grown to its longest line: a physical
  // line is one row however long it is.
  char* line = nullptr;
  size_t capacity = 0;
  const char* values[GM_MAX_FIELDS + 1];
  ssize_t read;
  while ((read = getline(&line, &capacity, file)) > 0) {
    size_t length = static_cast<size_t>(read);
    TRC_LOG(TRC_DETAIL, "Parsing line %s", line);
    if (splitFields(line, length, widths, fieldCount, values) == 0) continue;
    int refusedRow;
    switch (group) {
      case GM_EPOCH:
        refusedRow = cp_SetAttributeValues(values, fieldCount, requestId);
        result = refusedRow != 0 ? 3 : 0;
        if (refusedRow)
          TRC_LOG(TRC_ERROR, "Error setting Epoch attribute values");
        break;
      case GM_EPOCH_ALL:
        refusedRow = cp_SetAttributeValues(values, fieldCount, requestId);
        result = refusedRow != 0 ? 2 : 0;
        if (refusedRow)
          TRC_LOG(TRC_ERROR, "Error setting attribute Epoch_All values");
        break;
      case GM_PKT_REFS:
        values[fieldCount] = "1";
        refusedRow = cp_SetAttributeValues(values, fieldCount + 1, requestId);
        result = refusedRow != 0 ? 4 : 0;
        if (refusedRow)
          TRC_LOG(TRC_ERROR, "Error setting Pkt_Refs attribute values");
        break;
      default:
        continue;
    }
    if (refusedRow == 0) ++*rowsSent;
  }
  free(line);
  if (feof(file)) {
    TRC_LOG(TRC_DETAIL, "Cache file was read successfully");
  } else {
    TRC_LOG(TRC_ERROR, "I/O error while feof(%s)", cacheFile);
  }
  fclose(file);
  TRC_RETURN(result);
}

}  // namespace

int setValsFromCache(const char* requestId, const char* cacheFile,
                     const int* widths, int fieldCount,
                     gm_omx_attr_group_e group, bool defaultRow,
                     bool* cacheSeen) {
  int rowsSent;
  bool refused;
  return readCacheRows(requestId, cacheFile, widths, fieldCount, group,
                       defaultRow, cacheSeen, &rowsSent, &refused);
}

#ifndef GM_OMX_CLIENT_NO_MAIN

#include <memory>
#include <vector>

#include "collector/CommandLine.h"
#include "collector/GracefulStop.h"
#include "collector/ScriptRunner.h"
#include "collector/ScriptWatchdog.h"
#include "collector/SignalWatcher.h"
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
    snprintf(paths->scriptPath, GM_TEXT_SIZE, "%s%s", installRoot,
             GM_SCRIPT_SUFFIX);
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
// (planted to have us write elsewhere) is refused rather than followed, a
// pipe rather than waited on for a reader, and anything but a regular file
// before it is truncated.
bool writeInputFile(const char* name, const char* text) {
  int fd = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                0666);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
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

// Removes what a script of an earlier request (an orphan, or anyone who
// could write the directory) left under the name, so that a script that
// writes nothing is never answered with stale rows. Returns false when
// something stays.
bool removeStaleCache(const char* name, GM_MAIN_TRACE) {
  if (remove(name) == 0 || errno == ENOENT) return true;
  TRC_LOG(TRC_ERROR, "Could not remove cache %s left from before: %s", name,
          strerror(errno));
  return false;
}

// The script's arguments after its path: the sub-command and its values.
struct ScriptCall {
  char* argv[6];

  ScriptCall(const Paths& paths, const GroupInfo& info, const char* id,
             const InputValues& inputs)
      : argv{const_cast<char*>(paths.scriptPath),
             const_cast<char*>(info.subCommand),
             const_cast<char*>(id),
             nullptr,
             nullptr,
             nullptr} {
    if (info.group == GM_EPOCH) {
      argv[3] = const_cast<char*>(inputs.famuuid);
      argv[4] = const_cast<char*>(inputs.repuuid);
    }
  }

  // The sub-command and the arguments, separated by single blanks, after
  // `head`, into `out` (cut to `size`).
  void show(const char* head, char* out, size_t size) const {
    int length = snprintf(out, size, "%s%s", head, argv[1]);
    for (int i = 2; argv[i] != nullptr && length >= 0 &&
                    static_cast<size_t>(length) < size;
         ++i)
      length += snprintf(out + length, size - length, " %s", argv[i]);
  }
};

// What became of one data request, for the records that follow its answer.
struct Served {
  bool ran = false;  // the script was started (or tried)
  int status = 0;
  int signal = 0;      // that ended the script
  int spawnError = 0;  // errno of a script that could not start
  long long runMillis = 0;
  int result = 0;  // the answer's code; 0: rows
  int rows = 0;    // rows the library took
  bool sendFailed = false;
};

long long nowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs the script for one data request into `served`.
void runScript(const Paths& paths, const GroupInfo& info, const char* id,
               const InputValues& inputs, ScriptRunner* runner, Served* served,
               GM_MAIN_TRACE) {
  ScriptCall call(paths, info, id, inputs);
  if (TRC_ON(TRC_DETAIL)) {
    char command[4 * GM_TEXT_SIZE];
    call.show(paths.scriptHome, command, sizeof command);
    TRC_Printf(&trc_record_, __LINE__, TRC_DETAIL, "Executing command %s",
               command);
  }
  long long start = nowMillis();
  int status = runner->run(call.argv);
  served->ran = true;
  served->runMillis = nowMillis() - start;
  served->status = status;
  served->signal = runner->signal();
  served->spawnError = runner->spawnError();
  if (runner->spawnError() != 0)
    TRC_LOG(TRC_ERROR, "Could not start %s: %s", paths.scriptPath,
            strerror(runner->spawnError()));
  if (runner->timedOut())
    TRC_LOG(TRC_ERROR,
            "Script still running after %d seconds; killed: request %s (%s), "
            "process %ld",
            runner->timeoutSeconds(), id, info.name,
            static_cast<long>(runner->pid()));
  TRC_LOG(TRC_DETAIL, "\nCommand returned with status %d", status);
}

// How the script ended, as the records show it.
void describeEnd(const Served& served, char* out, size_t size) {
  if (served.spawnError != 0)
    snprintf(out, size, "not started (%s)", strerror(served.spawnError));
  else if (served.signal != 0)
    snprintf(out, size, "signal %d", served.signal);
  else
    snprintf(out, size, "status %d", served.status);
}

// The answer, as the records show it.
void describeAnswer(const Served& served, char* out, size_t size) {
  if (served.result != 0)
    snprintf(out, size, "error code %d", served.result);
  else
    snprintf(out, size, "%d row%s%s", served.rows, served.rows == 1 ? "" : "s",
             served.sendFailed ? ", not sent" : "");
}

// The records that follow an answer: an error record for a script that
// failed, and one state record that tells the whole request.
void recordServed(const Paths& paths, const GroupInfo* info, const char* id,
                  const InputValues& inputs, const Served& served,
                  GM_MAIN_TRACE) {
  if (!TRC_ON(TRC_ERROR | TRC_STATE)) return;
  const char* group = info != nullptr ? info->name : "unknown group";
  char end[160];
  char answer[64];
  describeEnd(served, end, sizeof end);
  describeAnswer(served, answer, sizeof answer);
  if (served.ran && served.status != 0)
    TRC_LOG(TRC_ERROR,
            "Request %s (%s): script ended with %s; answered with %s", id,
            group, end, answer);
  if (!TRC_ON(TRC_STATE)) return;
  if (!served.ran) {
    TRC_Printf(&trc_record_, __LINE__, TRC_STATE,
               "Request %s (%s): script not run; answered with %s", id, group,
               answer);
    return;
  }
  char command[4 * GM_TEXT_SIZE];
  ScriptCall(paths, *info, id, inputs).show("", command, sizeof command);
  TRC_Printf(&trc_record_, __LINE__, TRC_STATE,
             "Request %s (%s): %s: %s after %lld ms; answered with %s", id,
             group, command, end, served.runMillis, answer);
}

// Serves one CP_COLLECTDATA request completely: input check, cache file
// name, script run, rows, clean-up and the answer.
void serveDataRequest(const cp_Request* request, const Paths& paths,
                      const InputValues& inputs, ScriptRunner* runner,
                      GM_MAIN_TRACE) {
  bool cacheSeen = false;
  bool leaveCache = false;
  TRC_LOG(TRC_DETAIL, "Received CP_COLLECTDATA");
  const char* id = request->requestId != nullptr ? request->requestId : "";
  const GroupInfo* info = findGroup(request->attrGroupHandle);
  char cacheName[GM_TEXT_SIZE];
  cacheName[0] = '\0';
  Served served;
  int& result = served.result;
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
  } else if (info->group != GM_PKT_REFS &&
             !removeStaleCache(cacheName, GM_MAIN_TRACE_ARGS)) {
    result = 1;
  } else {
    runScript(paths, *info, id, inputs, runner, &served, GM_MAIN_TRACE_ARGS);
    if (served.status != 0 && info->scriptFailedCode != 0) {
      result = info->scriptFailedCode;
    } else {
      result =
          readCacheRows(id, cacheName, info->widths, info->fieldCount,
                        info->group, served.status == info->defaultRowStatus,
                        &cacheSeen, &served.rows, &leaveCache);
    }
  }

  // lstat rather than open: what stands under the name is removed, never
  // opened (a device or a FIFO reached through a link would be).
  struct stat st;
  if (cacheName[0] != '\0' && !cacheSeen && !leaveCache &&
      lstat(cacheName, &st) == 0)
    cacheSeen = true;
  if (cacheSeen && remove(cacheName) != 0)
    TRC_LOG(TRC_ERROR, "Could not remove cache %s", cacheName);

  if (result != 0) {
    served.rows = 0;
    cp_SendError(result, id);
  } else if (cp_SendData(id) != 0) {
    served.sendFailed = true;
    TRC_LOG(TRC_ERROR, "Failed to send data");
  }
  recordServed(paths, info, id, inputs, served, GM_MAIN_TRACE_ARGS);
}

// Data requests received while every worker is busy wait in the pool up to
// this many; beyond, the next ones wait unread on the connection, as they
// do in the one-at-a-time collector.
constexpr size_t kMaxWaitingRequests = 1024;

// What serves data requests: one script runner per worker, the watchdog
// that keeps their time limit and stops them, and, when GM_WORKERS is above
// 1, a pool of threads that serve requests side by side.
struct Serving {
  Serving(int count, char* const* envp, int timeout)
      : watchdog(timeout),
        runners(makeRunners(count, envp, &watchdog)),
        pool(count > 1
                 ? std::make_unique<WorkerPool>(count, kMaxWaitingRequests)
                 : nullptr) {}

  static std::vector<std::unique_ptr<ScriptRunner>> makeRunners(
      int count, char* const* envp, ScriptWatchdog* watchdog) {
    std::vector<std::unique_ptr<ScriptRunner>> made;
    for (int i = 0; i < count; ++i)
      made.push_back(std::make_unique<ScriptRunner>(envp, watchdog));
    return made;
  }

  ScriptWatchdog watchdog;
  std::vector<std::unique_ptr<ScriptRunner>> runners;  // one per worker
  std::unique_ptr<WorkerPool> pool;  // last: its threads end before the rest
};

// Releases a data request that will not be served: at a shutdown or a stop
// it goes unanswered, like one still unread on the connection.
void dropDataRequest(cp_Request* request, GM_MAIN_TRACE) {
  TRC_LOG(TRC_DETAIL, "Shutting down: data request %s not served",
          request->requestId != nullptr ? request->requestId : "");
  TRC_LOG(TRC_DETAIL, "Freeing request");
  cp_FreeRequest(request);
}

// Hands a data request to the workers with a copy of the input values as
// they stand now, so a request-started notification that arrives later
// changes only the requests received after it. The worker answers the
// request and releases it; a request dropped at a shutdown, or not yet
// taken when a stop came, is only released.
void submitDataRequest(Serving* serving, cp_Request* request,
                       const InputValues& inputs, const Paths& paths,
                       const GracefulStop& stop, GM_MAIN_TRACE) {
  serving->pool->submit([=, &paths, &stop, &trc_record_](int worker) {
    if (worker == WorkerPool::kDropped || stop.signal() != 0) {
      dropDataRequest(request, GM_MAIN_TRACE_ARGS);
      return;
    }
    serveDataRequest(request, paths, inputs,
                     serving->runners[static_cast<size_t>(worker)].get(),
                     GM_MAIN_TRACE_ARGS);
    TRC_LOG(TRC_DETAIL, "Freeing request");
    cp_FreeRequest(request);
  });
}

// Takes no new work and waits for the scripts that run (each within the
// time limit, when there is one), so that every answer has gone out and no
// script or cache file is left when the connection closes.
void stopWorkers(Serving* serving) {
  if (serving->pool != nullptr) serving->pool->finish();
}

// The name of a stop signal, for the record.
const char* signalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

// Ends the loop for a stop: the running requests are answered (their
// scripts are being stopped), those that wait are released, and the
// connection is closed.
void endForStop(Serving* serving, GracefulStop* stop, GM_MAIN_TRACE) {
  stopWorkers(serving);
  if (cp_CloseConnection() != 0)
    TRC_LOG(TRC_ERROR, "Failed to close connection");
  int signo = stop->signal();
  TRC_LOG(TRC_STATE, "Stopped by %s (signal %d)", signalName(signo), signo);
  TRC_LOG(TRC_DETAIL, "Out of the loop!");
}

// Serves requests until the agent or a stop signal ends the collector. With
// a pool, data requests are served on its threads. The classes are fetched
// afresh for each request, so that a change made while the collector runs
// shows in its own records too.
void requestLoop(const Paths& paths, Serving* serving, GracefulStop* stop,
                 TRC_FunctionRecord& trc_record_) {
  InputValues inputs;
  inputs.reset();
  for (;;) {
    if (stop->signal() != 0) {
      const MainTraceFlags trc_scope_(TRC_Flags(&trc_record_));
      endForStop(serving, stop, GM_MAIN_TRACE_ARGS);
      return;
    }
    cp_Request* request = nullptr;
    int rc = cp_WaitForRequest(&request);
    const MainTraceFlags trc_scope_(TRC_Flags(&trc_record_));
    if (stop->signal() != 0) {
      // Whatever arrived with the stop (the end of the connection it
      // caused, or a request read before it) goes unanswered.
      if (rc == 0 && request->type == CP_COLLECTDATA) {
        dropDataRequest(request, GM_MAIN_TRACE_ARGS);
      } else {
        cp_FreeRequest(request);
      }
      endForStop(serving, stop, GM_MAIN_TRACE_ARGS);
      return;
    }
    if (rc != 0) {
      TRC_LOG(TRC_ERROR, "Error in cp_WaitForRequest");
      cp_FreeRequest(request);  // the library hands over a record even here
      stopWorkers(serving);
      TRC_LOG(TRC_DETAIL, "Out of the loop!");
      return;
    }
    switch (request->type) {
      case CP_COLLECTDATA:
        if (serving->pool != nullptr) {
          submitDataRequest(serving, request, inputs, paths, *stop,
                            GM_MAIN_TRACE_ARGS);
          continue;
        }
        serveDataRequest(request, paths, inputs, serving->runners[0].get(),
                         GM_MAIN_TRACE_ARGS);
        break;
      case CP_REQUESTSTARTED:
        takeInputValues(request, &inputs, GM_MAIN_TRACE_ARGS);
        break;
      case CP_REQUESTSTOPPED:
        break;
      case CP_SHUTDOWN:
        TRC_LOG(TRC_DETAIL, "Received CP_SHUTDOWN");
        stopWorkers(serving);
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
        stopWorkers(serving);
        TRC_LOG(TRC_DETAIL, "Out of the loop!");
        return;
    }
    TRC_LOG(TRC_DETAIL, "Freeing request");
    cp_FreeRequest(request);
  }
}

// The record that opens the service: what this collector is and how it was
// set up, for the operator who reads the trace later.
void recordStart(const Paths& paths, int workers, int timeout, GM_MAIN_TRACE) {
  if (!TRC_ON(TRC_STATE)) return;
  TRC_LOG(TRC_STATE,
          "gm_omx_client %s serving: GM_WORKERS=%d GM_SCRIPT_TIMEOUT=%d, "
          "trace classes %s, cache directory %s, script %s",
          GM_OMX_CLIENT_VERSION, workers, timeout,
          TRC_ClassesText(TRC_CurrentClasses()).c_str(), paths.cacheHome,
          paths.scriptPath);
}

// What a signal does, on the signal watcher's thread. SIGHUP reopens the
// trace file that logrotate renamed, and without one does nothing: the
// collector never ends on it. A stop before the service began ends the
// process at once, as nothing runs yet that needs a graceful end.
void handleSignal(int signo, GracefulStop* stop, bool traceFile) {
  TRC_ENTER("handleSignal");
  if (signo == SIGHUP) {
    if (traceFile) TRC_ReopenFile();
    return;
  }
  if (stop->request(signo)) return;
  TRC_LOG(TRC_STATE, "Stopped by %s (signal %d) while starting",
          signalName(signo), signo);
  _exit(0);
}

// Opens /dev/null in the place of a closed standard input, output or
// error, so that no descriptor opened later (the agent connection among
// them) takes that number and gets what is written to standard error.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Opens the connection so that a stop can end a wait for requests under
// way; with more than one worker also as a multi-threaded provider, whose
// response buffers are released after each answer, as answers come from
// many threads.
int openConnection(int workers) {
  // Without a port in the environment the open fails whatever it is given;
  // the one-worker collector then reports it as it always has.
  if (workers <= 1 && getenv("CP_PORT") == nullptr) return cp_OpenConnection();
  char interruptible[] = "CP_INTERRUPTIBLE=1";
  char threaded[] = "CP_MULTITHREADED=1";
  char* properties[] = {interruptible, threaded};
  return cp_OpenConnectionWithProperties(properties, workers > 1 ? 2 : 1);
}

// Serves requests with `count` workers until the loop ends. A process that
// cannot start every thread goes on with those it has, or serves on the
// main thread alone.
void serve(const Paths& paths, int count, char* const* envp, int timeout,
           GracefulStop* stop, GM_MAIN_TRACE) {
  Serving serving(count, envp, timeout);
  if (serving.pool != nullptr) {
    int started = serving.pool->workers();
    if (started < count)
      TRC_LOG(TRC_ERROR, "Started %d of %d workers", started, count);
    if (started == 0) serving.pool.reset();
  }
  if (!serving.watchdog.keepsLimit())
    TRC_LOG(TRC_ERROR,
            "No thread for the script watchdog: scripts run without "
            "GM_SCRIPT_TIMEOUT, and a stop does not reach them");
  recordStart(paths, count, timeout, GM_MAIN_TRACE_ARGS);
  stop->serve(&serving.watchdog);
  requestLoop(paths, &serving, stop, trc_record_);
  stop->leave();
}

}  // namespace

int main(int argc, char** argv) {
  int status;
  if (gm_handle_arguments(argc, argv, &status)) return status;
  fillStandardDescriptors();
  TRC_ENTER("main");
  static GracefulStop stop;
  const char* traceFile = getenv("CP_TRACE_FILE");
  bool reopen = traceFile != nullptr && traceFile[0] != '\0';
  SignalWatcher watcher;
  if (!watcher.start(
          [reopen](int signo) { handleSignal(signo, &stop, reopen); }))
    TRC_LOG(TRC_ERROR, "Cannot watch SIGTERM, SIGINT and SIGHUP");
  const char* workersSetting = getenv("GM_WORKERS");
  int workers = gm_parse_workers(workersSetting);
  if (workers < 0) {
    TRC_LOG(TRC_ERROR,
            "Ignoring GM_WORKERS=%s: not a whole number from 1 to %d",
            workersSetting, GM_MAX_WORKERS);
    workers = 1;
  }
  int rc = openConnection(workers);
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
  serve(paths, workers, envp, timeout, &stop, GM_MAIN_TRACE_ARGS);
  watcher.stop();
  if (envp != environ) free(envp);
  TRC_RETURN(0);
}

#endif  // GM_OMX_CLIENT_NO_MAIN
