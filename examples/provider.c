/* example_provider: a complete data provider in a few lines of C.
 *
 * It offers one attribute group, "Example", whose rows are pairs of a name
 * and a value: the provider's own counters of data requests and of tasks.
 * When the agent starts watching the group it sends one event; it
 * understands one task, "reset", which sets the data-request counter back to
 * zero. It ends when the agent says so, or at SIGTERM.
 *
 * The agent tells the provider its port through CP_PORT. To try it without
 * an agent, let cpci-agent play one:
 *
 *   cpci-agent -e 'started Example' -e 'request Example' -e 'task reset' \
 *       -- ./example_provider
 */
#define _POSIX_C_SOURCE 200809L /* sigaction in strict C99 */

#include <cpci/cpci.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

/* The handle comes back in every request for the group (a provider with
 * several groups tells them apart by it) and names the group in events. It
 * is matched by address: any object that outlives the connection will do. */
static const char GROUP_NAME[] = "Example";
static const int GROUP_VERSION = 1;
static const int groupHandle = 0;

/* The error code the agent receives when no rows could be composed. */
enum { ERROR_NO_DATA = 1 };

static unsigned long dataRequests;
static unsigned long tasks;

/* Answers a data request with two rows. Every request must be answered, so
 * a row that cannot be added turns the answer into an error. */
static void answerData(const char* id) {
  char served[24], taskCount[24];
  const char* row1[2];
  const char* row2[2];
  int rc;

  dataRequests++;
  snprintf(served, sizeof served, "%lu", dataRequests);
  snprintf(taskCount, sizeof taskCount, "%lu", tasks);
  row1[0] = "dataRequests";
  row1[1] = served;
  row2[0] = "tasks";
  row2[1] = taskCount;
  if (cp_SetAttributeValues(row1, 2, id) == 0 &&
      cp_SetAttributeValues(row2, 2, id) == 0)
    rc = cp_SendData(id);
  else
    rc = cp_SendError(ERROR_NO_DATA, id);
  /* A failed send most often means the agent is gone; the next wait then
   * reports that as a shutdown, so the loop needs no special case. */
  if (rc != 0) fprintf(stderr, "example_provider: data %s: %d\n", id, rc);
}

/* Runs a task and sends its result code with one line of output. */
static void answerTask(const char* id, const char* command) {
  const char* output;
  int taskRc = 0, rc;

  tasks++;
  if (command != NULL && strcmp(command, "reset") == 0) {
    dataRequests = 0;
    output = "data-request counter reset";
  } else {
    taskRc = 1;
    output = "unknown task";
  }
  rc = cp_SendTaskRCWithOutput(taskRc, id, NULL, 0, &output, 1);
  if (rc != 0) fprintf(stderr, "example_provider: task %s: %d\n", id, rc);
}

/* Tells the agent, as an event of the group, that it started watching. */
static void sendStartedEvent(const char* requestStartedId) {
  const char* row[2];
  int rc;

  row[0] = "requestStarted";
  row[1] = requestStartedId != NULL ? requestStartedId : "";
  rc = cp_SendEventData(row, 2, &groupHandle);
  if (rc != 0) fprintf(stderr, "example_provider: event: %d\n", rc);
}

/* SIGTERM, as a service manager stops a provider, ends the wait for the
 * next request at once: the loop sees CP_SHUTDOWN and closes as usual.
 * cp_InterruptWait is safe in a signal handler. */
static void stopOnSignal(int signalNumber) {
  (void)signalNumber;
  cp_InterruptWait();
}

int main(void) {
  /* So that cp_InterruptWait ends a wait under way, not only the next. */
  char interruptible[] = "CP_INTERRUPTIBLE=1";
  char* properties[1];
  cp_Request* request = NULL;
  struct sigaction action;
  int running = 1, rc;

  properties[0] = interruptible;
  rc = cp_OpenConnectionWithProperties(properties, 1);
  if (rc != 0) {
    /* -1: CP_PORT is not set; -2: nothing listens on that port. */
    fprintf(stderr, "example_provider: cannot reach the agent: %d\n", rc);
    return 1;
  }
  rc = cp_RegisterAttrGroup(GROUP_NAME, GROUP_VERSION, &groupHandle);
  if (rc == 0) rc = cp_RegistrationComplete();
  if (rc != 0) {
    fprintf(stderr, "example_provider: registration failed: %d\n", rc);
    cp_CloseConnection();
    return 1;
  }
  memset(&action, 0, sizeof action);
  action.sa_handler = stopOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);

  while (running) {
    rc = cp_WaitForRequest(&request);
    if (rc != 0) {
      /* Only possible before registration; still, the record is ours. */
      fprintf(stderr, "example_provider: wait failed: %d\n", rc);
      cp_FreeRequest(request);
      cp_CloseConnection();
      return 1;
    }
    switch (request->type) {
      case CP_COLLECTDATA:
        answerData(request->requestId);
        break;
      case CP_TASKREQUEST:
        answerTask(request->requestId, request->taskCommand);
        break;
      case CP_REQUESTSTARTED:
        sendStartedEvent(request->requestStartedID);
        break;
      case CP_SHUTDOWN: /* the agent asked, the connection is gone, or
                           SIGTERM came */
        running = 0;
        break;
      default: /* stops and answers to requests we never send */
        break;
    }
    /* Answers take the id text, not the record, so it can go now. */
    cp_FreeRequest(request);
  }
  cp_CloseConnection();
  return 0;
}
