/*
 * Answers the command line before any serving starts: an option is handled here and gives the exit
 * status, while an empty command line hands control back to the caller. The setup check runs its
 * checks one after another and does not stop at the first problem, so one run shows as many as it
 * can. Each result goes through one reporting function, which prints a line and counts the errors
 * in a counter shared across the file. That counter alone decides the status of the check.
 */
#include "collector/CommandLine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collector/gm_omx_client.h"

namespace {

const char kUsage[] = "Usage: gm_omx_client [--check | --version | --help]\n";

const char kHelp[] =
    "\n"
    "A data provider for the monitoring agent on this host. The agent starts\n"
    "it with CP_PORT set; it registers Epoch, Epoch_All and "
    "Packet_References\n"
    "and answers each data request by running the collection script and\n"
    "sending the rows of the cache file the script leaves.\n"
    "\n"
    "Options:\n"
    "  --check    check the setup without connecting; exit 0 when all is\n"
    "             well, 1 otherwise\n"
    "  --version  print the version and exit\n"
    "  --help     print this help and exit\n"
    "\n"
    "Environment:\n"
    "  CP_PORT            the agent's port (set by the agent)\n"
    "  VORNEHOME          install root; the script is\n"
    "                     $VORNEHOME/sol286/qv/bin/unix_wrap\n"
    "  GM_CACHE_HOME      directory of the cache files (default\n"
    "                     /var/adm/ostra/cache/global_monitor/)\n"
    "  GM_WORKERS         data requests served at once, 1 to 64 (default 1)\n"
    "  GM_SCRIPT_TIMEOUT  seconds a script may run before it is killed\n"
    "                     (default: no limit)\n"
    "  CP_TRACE           trace classes: error, state, flow, detail, all or\n"
    "                     none (default error)\n"
    "  CP_TRACE_FILE      file the records are appended to (default:\n"
    "                     standard error)\n"
    "  CP_TRACE_CONTROL   file whose first line sets the classes while it\n"
    "                     exists\n"
    "  CP_TRACE_FILE_MAX  size past which the trace file is renamed to "
    "FILE.1\n"
    "\n"
    "Signals: SIGTERM and SIGINT stop the collector gracefully (running\n"
    "scripts are stopped and their requests answered); SIGHUP reopens the\n"
    "trace file and is otherwise ignored.\n";

// Errors since gm_check_setup() last set it to zero; not guarded by a lock.
int failures = 0;

// `format` is used as a printf format, so it must be a literal with exactly one %s, which takes
// `value`. With a reason the line reads, for example, "error: script /x/unix_wrap: Permission
// denied".
void finding(bool ok, const char* format, const char* value,
             const char* reason = nullptr) {
  printf("%s: ", ok ? "ok" : "error");
  printf(format, value);
  if (reason != nullptr) printf(": %s", reason);
  printf("\n");
  if (!ok) ++failures;
}

void checkScript(const char* installRoot) {
  char path[GM_TEXT_SIZE];
  int n = snprintf(path, sizeof path, "%s%s", installRoot, GM_SCRIPT_SUFFIX);
  // snprintf returns the length the whole path needs, so a result equal to the buffer size already
  // means the end was cut off. Without this test a shortened path would be checked instead.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    finding(false, "script path below VORNEHOME=%s is too long", installRoot);
    return;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    finding(false, "script %s", path, strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    // Tested before the execute permission, because on a directory that permission means search
    // and would pass for executable.
    finding(false, "script %s is not a regular file", path);
  } else if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0) {
    // AT_EACCESS tests with the effective user and group, as starting the script does; plain
    // access() would use the real ones.
    finding(false, "script %s is not executable", path, strerror(errno));
  } else {
    finding(true, "script %s is executable", path);
  }
}

// Creating files in a directory takes both write and search permission, so both are asked for.
void checkCacheHome() {
  char cacheHome[GM_TEXT_SIZE];
  if (!gm_compose_cache_home(getenv("GM_CACHE_HOME"), cacheHome)) {
    finding(false, "cache directory %s is too long", getenv("GM_CACHE_HOME"));
    return;
  }
  struct stat st;
  if (stat(cacheHome, &st) != 0) {
    finding(false, "cache directory %s", cacheHome, strerror(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    finding(false, "cache directory %s is not a directory", cacheHome);
  } else if (faccessat(AT_FDCWD, cacheHome, W_OK | X_OK, AT_EACCESS) != 0) {
    finding(false, "cache directory %s is not writable", cacheHome,
            strerror(errno));
  } else {
    finding(true, "cache directory %s is writable", cacheHome);
  }
}

// Reports bad values only: a setting that parses prints no line.
void checkSettings() {
  const char* workers = getenv("GM_WORKERS");
  if (gm_parse_workers(workers) < 0)
    finding(false, "GM_WORKERS=%s is not a whole number from 1 to 64", workers);
  const char* timeout = getenv("GM_SCRIPT_TIMEOUT");
  if (gm_parse_script_timeout(timeout) < 0)
    finding(false, "GM_SCRIPT_TIMEOUT=%s is not a whole number of seconds",
            timeout);
}

}  // namespace

int gm_check_setup() {
  // Starts the count afresh, so a repeated call does not inherit earlier errors.
  failures = 0;
  const char* installRoot = getenv("VORNEHOME");
  if (installRoot == nullptr || installRoot[0] == '\0') {
    finding(false, "VORNEHOME is %s", installRoot ? "empty" : "not set");
  } else {
    finding(true, "VORNEHOME is %s", installRoot);
    checkScript(installRoot);
  }
  checkCacheHome();
  checkSettings();
  // Three errors give 1 just as one does; the count itself is never returned.
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}

bool gm_handle_arguments(int argc, char** argv, int* status) {
  // *status is left untouched here, so the caller may read it only after true.
  if (argc <= 1) return false;
  const char* option = argv[1];
  if (argc == 2 && strcmp(option, "--version") == 0) {
    printf("gm_omx_client %s\n", GM_OMX_CLIENT_VERSION);
    *status = 0;
  } else if (argc == 2 && strcmp(option, "--help") == 0) {
    printf("%s%s", kUsage, kHelp);
    *status = 0;
  } else if (argc == 2 && strcmp(option, "--check") == 0) {
    *status = gm_check_setup();
  } else {
    // Options stand alone: "--check now" has argc 3, matches no branch above, and is refused
    // naming "now", with status 2.
    fprintf(stderr, "gm_omx_client: unknown argument '%s'\n%s",
            argc == 2 ? option : argv[argc - 1], kUsage);
    fprintf(stderr, "Try 'gm_omx_client --help' for more.\n");
    *status = 2;
  }
  fflush(stdout);
  return true;
}
