/* Uses the library from C through its public header: results of the
 * operations in the wrong state, one data request served end to end
 * against a loopback peer, and rows added many at a time against the same
 * rows added one at a time. Exits with 1 at the first wrong result. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpci/cpci.h"

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                              \
    }                                                                          \
  } while (0)

/* Reads one message (up to and with its ">\n") into `out`; "" on timeout or
 * end of stream. */
static void readMessage(int fd, char* out, size_t size) {
  size_t used = 0;
  out[0] = 0;
  while (used + 1 < size) {
    struct pollfd p;
    ssize_t n;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, 10000) != 1) break;
    n = recv(fd, out + used, 1, 0);
    if (n <= 0) break;
    used++;
    out[used] = 0;
    if (used >= 2 && out[used - 2] == '>' && out[used - 1] == '\n') return;
  }
  out[0] = 0;
}

static void sendLine(int fd, const char* text) {
  size_t length = strlen(text);
  CHECK(send(fd, text, length, MSG_NOSIGNAL) == (ssize_t)length);
}

static void interruptOnAlarm(int signalNumber) {
  (void)signalNumber;
  cp_InterruptWait();
}

/* Each result has a text of its own; the library loaded is this header's
 * version. */
static void checkResultTextsAndVersion(void) {
  static const int results[] = {0, -1, -2, -4, -5, -8, -9, -10};
  static const int unknown[] = {1, -3, -6, -7, -11, 500};
  char version[32];
  size_t i, j;

  for (i = 0; i < sizeof results / sizeof results[0]; i++) {
    const char* text = cp_ResultText(results[i]);
    CHECK(text != NULL && text[0] != 0);
    CHECK(strcmp(text, "unknown result") != 0);
    for (j = 0; j < i; j++) CHECK(strcmp(text, cp_ResultText(results[j])) != 0);
  }
  CHECK(strcmp(cp_ResultText(-4), "called in the wrong connection state") == 0);
  for (i = 0; i < sizeof unknown / sizeof unknown[0]; i++)
    CHECK(strcmp(cp_ResultText(unknown[i]), "unknown result") == 0);

  snprintf(version, sizeof version, "%d.%d.%d", CPCI_VERSION_MAJOR,
           CPCI_VERSION_MINOR, CPCI_VERSION_PATCH);
  CHECK(strcmp(version, CPCI_VERSION_STRING) == 0);
  CHECK(strcmp(cp_Version(), CPCI_VERSION_STRING) == 0);
}

/* Without CP_INTERRUPTIBLE= an interrupt ends the next wait, not one under
 * way, and takes nothing from the connection; an open forgets it. */
static void checkInterruptOfTheNextWait(void) {
  static int handle;
  char message[1024];
  cp_Request* request = NULL;
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int agent;

  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(bind(listener, (struct sockaddr*)&address, sizeof address) == 0);
  CHECK(listen(listener, 1) == 0);
  CHECK(getsockname(listener, (struct sockaddr*)&address, &length) == 0);
  cp_setPort(ntohs(address.sin_port));

  cp_InterruptWait(); /* before the open: forgotten */
  CHECK(cp_OpenConnection() == 0);
  agent = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  CHECK(agent >= 0);
  CHECK(cp_RegisterAttrGroup("Epoch", 1, &handle) == 0);
  CHECK(cp_RegistrationComplete() == 0);
  readMessage(agent, message, sizeof message);
  sendLine(agent,
           "<dataRequest id=\"1\"><attrGroup name=\"Epoch\"/>"
           "</dataRequest>\n");
  CHECK(cp_WaitForRequest(&request) == 0);
  CHECK(request != NULL && request->type == CP_COLLECTDATA);
  cp_FreeRequest(request);
  cp_InterruptWait();
  sendLine(agent,
           "<dataRequest id=\"2\"><attrGroup name=\"Epoch\"/>"
           "</dataRequest>\n");
  CHECK(cp_WaitForRequest(&request) == 0);
  CHECK(request != NULL && request->type == CP_SHUTDOWN);
  cp_FreeRequest(request);
  CHECK(cp_SendData("1") == 0);
  CHECK(cp_SendData("2") == -9);
  CHECK(cp_CloseConnection() == 0);
  cp_setPort(-1);
  close(agent);
  close(listener);
}

static void checkWrongState(void) {
  static int handle;
  const char* values[1];
  cp_Request* request = NULL;
  values[0] = "v";

  CHECK(CP_SHUTDOWN == 0 && CP_COLLECTDATA == 1 && CP_TASKREQUEST == 2);
  CHECK(CP_REQUESTSTARTED == 3 && CP_REQUESTSTOPPED == 4);
  CHECK(CP_DATARESPONSE == 5);

  unsetenv("CP_PORT");
  cp_setPort(-1);
  CHECK(cp_OpenConnection() == -1);
  CHECK(cp_OpenConnectionWithProperties(NULL, 0) == -1);

  CHECK(cp_WaitForRequest(&request) == -4);
  CHECK(request != NULL);
  if (request != NULL) {
    CHECK(request->type == CP_SHUTDOWN);
    CHECK(request->requestId == NULL && request->requestInfoHead == NULL);
    CHECK(!request->shuttingDown && request->errorRc == 0);
  }
  cp_FreeRequest(request);
  cp_FreeRequest(NULL);

  CHECK(cp_RegisterAttrGroup("Epoch", 1, &handle) == -4);
  CHECK(cp_RegistrationComplete() == -4);
  CHECK(cp_SetAttributeValues(values, 1, "1") == -4);
  CHECK(cp_SetAttributeRows("v", 1, 1, "1") == -4);
  CHECK(cp_SetAttributeRows("v", 1, 0, "1") == 0);
  CHECK(cp_SendData("1") == -4);
  CHECK(cp_SendError(1, "1") == -4);
  CHECK(cp_SendRequest("Epoch") == -4);
  CHECK(cp_SendSubnodeRequestWithFilter("Epoch", NULL, NULL) == -4);
  CHECK(cp_SendEventData(values, 1, &handle) == -4);
  CHECK(cp_SendSubnodeEventError(2, &handle, "n") == -4);
  CHECK(cp_SendTaskRC(0, "1") == -4);
  CHECK(cp_CloseConnection() == 0);
  CHECK(cp_CloseConnection() == 0);
}

/* A listening socket on loopback whose port the library will connect to. */
static int listenForLibrary(void) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CHECK(bind(listener, (struct sockaddr*)&address, sizeof address) == 0);
  CHECK(listen(listener, 1) == 0);
  CHECK(getsockname(listener, (struct sockaddr*)&address, &length) == 0);
  cp_setPort(ntohs(address.sin_port));
  return listener;
}

static void checkOneRequest(void) {
  static int handle;
  char message[1024];
  char property[] = "CP_MULTITHREADED=yes";
  char interruptible[] = "CP_INTERRUPTIBLE=";
  char* properties[2];
  const char* values[2];
  cp_Request* request = NULL;
  int listener = listenForLibrary();
  int agent;

  properties[0] = property;
  properties[1] = interruptible;
  CHECK(cp_OpenConnectionWithProperties(properties, 2) == 0);
  agent = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  CHECK(agent >= 0);
  CHECK(cp_RegisterAttrGroup("Epoch", 2, &handle) == 0);
  CHECK(cp_RegistrationComplete() == 0);
  readMessage(agent, message, sizeof message);
  CHECK(strcmp(message,
               "<cpciRegister ver=\"6\" threaded=\"1\"><attrGroupList>"
               "<attrGroup name=\"Epoch\" ver=\"2\"/></attrGroupList>"
               "</cpciRegister>\n") == 0);

  sendLine(agent,
           "<dataRequest id=\"5\" requestStartedID=\"9\"><attrGroup "
           "name=\"Epoch\"/><requestInfo name=\"N\" value=\"V\" op=\"EQ\"/>"
           "</dataRequest>\n");
  CHECK(cp_WaitForRequest(&request) == 0);
  CHECK(request != NULL && request->type == CP_COLLECTDATA);
  if (request != NULL && request->type == CP_COLLECTDATA) {
    CHECK(request->attrGroupHandle == &handle);
    CHECK(strcmp(request->requestId, "5") == 0);
    CHECK(strcmp(request->requestStartedID, "9") == 0);
    CHECK(request->requestInfoHead != NULL &&
          strcmp(request->requestInfoHead->op, "EQ") == 0 &&
          request->requestInfoHead->logOp == NULL);
  }
  cp_FreeRequest(request);

  values[0] = "a\"b";
  values[1] = NULL;
  CHECK(cp_SetAttributeValues(values, 2, "5") == 0);
  CHECK(cp_SendData("5") == 0);
  readMessage(agent, message, sizeof message);
  CHECK(strcmp(message,
               "<dataResponse id=\"5\"><attrGroup name=\"Epoch\"><in><al>"
               "<a v=\"a&quot;b\"/><a v=\"\"/></al></in></attrGroup>"
               "</dataResponse>\n") == 0);
  CHECK(cp_SendData("5") == -9);

  /* A wait blocked on the agent ends at the interrupt of a signal handler,
   * and a request that arrives afterwards is not taken. */
  {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = interruptOnAlarm;
    sigemptyset(&action.sa_mask);
    CHECK(sigaction(SIGALRM, &action, NULL) == 0);
    alarm(1);
    CHECK(cp_WaitForRequest(&request) == 0);
    CHECK(request != NULL && request->type == CP_SHUTDOWN);
    cp_FreeRequest(request);
    sendLine(agent,
             "<dataRequest id=\"6\"><attrGroup name=\"Epoch\"/>"
             "</dataRequest>\n");
    CHECK(cp_WaitForRequest(&request) == 0);
    CHECK(request != NULL && request->type == CP_SHUTDOWN);
    cp_FreeRequest(request);
    CHECK(cp_SendData("6") == -9);
    signal(SIGALRM, SIG_DFL);
  }

  close(agent);
  CHECK(cp_WaitForRequest(&request) == 0);
  CHECK(request != NULL && request->type == CP_SHUTDOWN);
  cp_FreeRequest(request);
  CHECK(cp_CloseConnection() == 0);
  close(listener);
}

/* Has the agent send data request `id` and takes it. */
static void requestData(int agent, const char* id) {
  char line[128];
  cp_Request* request = NULL;
  snprintf(line, sizeof line,
           "<dataRequest id=\"%s\"><attrGroup name=\"Epoch\"/>"
           "</dataRequest>\n",
           id);
  sendLine(agent, line);
  CHECK(cp_WaitForRequest(&request) == 0);
  CHECK(request != NULL && request->type == CP_COLLECTDATA);
  cp_FreeRequest(request);
}

/* Puts the `count` texts of `values` one after another in `out`, each
 * ending with its NUL, a NULL one as an empty text. */
static void packValues(const char** values, int count, char* out) {
  int i;
  for (i = 0; i < count; i++) {
    const char* text = values[i] != NULL ? values[i] : "";
    size_t length = strlen(text) + 1;
    memcpy(out, text, length);
    out += length;
  }
}

/* Rows added with one cp_SetAttributeRows go out as the same rows added one
 * cp_SetAttributeValues each (escaping and NULL values included), and its
 * failures are theirs. */
static void checkManyRows(void) {
  static int handle;
  enum { kRows = 300, kPerRow = 3 };
  static const char* values[kRows * kPerRow];
  static char block[kRows * kPerRow * 16];
  static char one[65536], many[65536];
  int listener = listenForLibrary();
  int agent, r;

  for (r = 0; r < kRows * kPerRow; r++)
    values[r] = r % 7 == 3 ? NULL : r % 5 == 1 ? "a<b>&\"c'\n" : "value";
  packValues(values, kRows * kPerRow, block);
  CHECK(cp_OpenConnection() == 0);
  agent = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
  CHECK(agent >= 0);
  CHECK(cp_RegisterAttrGroup("Epoch", 1, &handle) == 0);
  CHECK(cp_RegistrationComplete() == 0);
  readMessage(agent, one, sizeof one);

  requestData(agent, "41");
  for (r = 0; r < kRows; r++)
    CHECK(cp_SetAttributeValues(values + r * kPerRow, kPerRow, "41") == 0);
  CHECK(cp_SendData("41") == 0);
  readMessage(agent, one, sizeof one);

  requestData(agent, "42");
  CHECK(cp_SetAttributeRows(block, kPerRow, kRows, "42") == 0);
  CHECK(cp_SendData("42") == 0);
  readMessage(agent, many, sizeof many);
  CHECK(strlen(one) > kRows * 40 &&
        strncmp(one, "<dataResponse id=\"41\">", 22) == 0);
  CHECK(strncmp(many, "<dataResponse id=\"42\">", 22) == 0);
  CHECK(strcmp(one + 22, many + 22) == 0);

  /* Rows without values, and no rows at all. */
  requestData(agent, "43");
  CHECK(cp_SetAttributeRows(NULL, 4, 2, "43") == 0);
  CHECK(cp_SetAttributeRows(block, 0, 1, "43") == 0);
  CHECK(cp_SetAttributeRows(block, kPerRow, 0, "43") == 0);
  CHECK(cp_SendData("43") == 0);
  readMessage(agent, many, sizeof many);
  CHECK(strcmp(many,
               "<dataResponse id=\"43\"><attrGroup name=\"Epoch\"><in><al>"
               "</al></in><in><al></al></in><in><al></al></in></attrGroup>"
               "</dataResponse>\n") == 0);

  /* An id that is not outstanding, a task request, and rows for a second
   * request while the first one's are unsent: refused, nothing changes. */
  CHECK(cp_SetAttributeRows(block, kPerRow, 2, "44") == -9);
  sendLine(agent,
           "<taskRequest id=\"45\"><task command=\"c\" user=\"u\"/>"
           "</taskRequest>\n");
  {
    cp_Request* request = NULL;
    CHECK(cp_WaitForRequest(&request) == 0);
    cp_FreeRequest(request);
  }
  CHECK(cp_SetAttributeRows(block, kPerRow, 2, "45") == -9);
  requestData(agent, "46");
  requestData(agent, "47");
  CHECK(cp_SetAttributeRows("v", 1, 1, "46") == 0);
  CHECK(cp_SetAttributeRows(block, kPerRow, 2, "47") == -9);
  CHECK(cp_SendData("46") == 0);
  readMessage(agent, many, sizeof many);
  CHECK(strcmp(many,
               "<dataResponse id=\"46\"><attrGroup name=\"Epoch\"><in><al>"
               "<a v=\"v\"/></al></in></attrGroup></dataResponse>\n") == 0);

  CHECK(cp_SendTaskRC(0, "45") == 0);
  close(agent);
  CHECK(cp_CloseConnection() == 0);
  close(listener);
}

int main(void) {
  checkResultTextsAndVersion();
  checkWrongState();
  checkInterruptOfTheNextWait();
  checkOneRequest();
  checkManyRows();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("c_api: all checks passed\n");
  return 0;
}
