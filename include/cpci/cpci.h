/* The provider client interface: how a data provider talks to the agent.
 *
 * Plain C: this header compiles as C99 and as C++. The shared library
 * exports exactly the cp_ functions declared here.
 *
 * A provider calls, in this order: optionally cp_setPort; cp_OpenConnection
 * or cp_OpenConnectionWithProperties; cp_RegisterAttrGroup once per
 * attribute group; cp_RegistrationComplete; then cp_WaitForRequest in a loop,
 * answering each request with cp_SetAttributeValues and cp_SendData (or
 * cp_SendError, or cp_SendTaskRC for a task) and releasing it with
 * cp_FreeRequest, until a CP_SHUTDOWN request; finally cp_CloseConnection.
 *
 * There is one connection per process. Its state:
 *   closed (at start and after cp_CloseConnection)
 *     -> open (after a successful open; groups may be registered)
 *     -> registered (after cp_RegistrationComplete, even when its message
 *        could not be written; requests are received and answered).
 * An open while connected closes the connection first (when the port is
 * found). A broken connection does not change the state: cp_WaitForRequest
 * reports it as a CP_SHUTDOWN request.
 *
 * Results (negative on failure):
 *    0  success (cp_SendSubnodeRequestWithFilter returns its request number)
 *   -1  the agent port was found neither in CP_PORT nor in the properties,
 *       or what was found is not a port
 *   -2  the connection to the agent could not be opened
 *   -4  called in the wrong connection state (also: no memory to register,
 *       or a group name that cannot be registered)
 *   -5  the message could not be written to the connection
 *   -8  no attribute group is registered with the given handle
 *   -9  the request id is not outstanding, or is a request of the other
 *       kind (a task id given to a data response, or the reverse)
 *  -10  no memory for the message buffer
 *
 * Threads: open, registration and close run on one thread while no other
 * thread uses the library. Afterwards one thread waits for requests while
 * any thread may answer them; the table of outstanding requests is shared
 * under a lock, and every message leaves in one piece. Rows of a data
 * response go to a buffer owned by the calling thread and the attribute
 * group: add the rows of a request and send it from the same thread, and
 * finish one response of a group before starting the next on that thread.
 * A provider that answers from several threads says so with the
 * CP_MULTITHREADED= property, so that each thread's buffer is released after
 * every response.
 *
 * Tracing, set in the environment: CP_TRACE names the classes of records
 * written (a comma list of error, state, flow, detail, or all, or none;
 * default error), CP_TRACE_FILE the file they are appended to (default:
 * standard error). While the file named by CP_TRACE_CONTROL exists, its
 * first line gives the classes instead of CP_TRACE; a change reaches the
 * running process within about a second, also while it waits for a
 * request, and removing the file returns to CP_TRACE. Only this setting
 * starts a thread of the library's own, which blocks every signal.
 * CP_TRACE_FILE_MAX (bytes, suffix k, M or G) caps the trace file: when a
 * record would take it past that size, the file is renamed to FILE.1 and a
 * new one started. To trace a running provider in full for a minute:
 *   echo all > "$CP_TRACE_CONTROL"; sleep 60; rm "$CP_TRACE_CONTROL" */
#ifndef CPCI_CPCI_H_
#define CPCI_CPCI_H_

#if defined(__GNUC__)
#define CP_EXPORT __attribute__((visibility("default")))
#else
#define CP_EXPORT
#endif

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The version of this header. cp_Version() gives that of the library
 * actually loaded, which may be a later one of the same major version. */
#define CPCI_VERSION_MAJOR 1
#define CPCI_VERSION_MINOR 0
#define CPCI_VERSION_PATCH 0
#define CPCI_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Request types: the `type` field of cp_Request. */
#define CP_SHUTDOWN 0       /* stop: the agent said so or the link is gone */
#define CP_COLLECTDATA 1    /* a data request to answer (cp_SendData) */
#define CP_TASKREQUEST 2    /* a task request to answer (cp_SendTaskRC) */
#define CP_REQUESTSTARTED 3 /* the agent started requests for a group */
#define CP_REQUESTSTOPPED 4 /* the agent stopped requests for a group */
#define CP_DATARESPONSE 5   /* the agent's answer to cp_SendRequest */

/* One filter item of a request: the attribute `name` compared by `op` with
 * `value`, joined to the next item by `logOp`.
 *
 * In the items of a cp_Request, `name` and `value` are never NULL: an item
 * that the agent sent without a name or without a value is dropped, with
 * the record "Received requestInfo with null name or value" (written
 * whatever the trace classes). `op` and `logOp` are the agent's texts,
 * passed on exactly as sent (for example "EQ" and "AND"); the library keeps
 * no list of the values and checks none. Either is NULL when the agent sent
 * none. The library reads no default into a NULL one (it does not stand for
 * "EQ" or "AND"): a provider that uses the operators decides what a missing
 * one means for it.
 *
 * In a filter given to cp_SendSubnodeRequestWithFilter, any text may be
 * NULL: a NULL `name` is sent as an empty name, and a NULL `value`, `op`
 * or `logOp` is left out of the message (`logOp` goes out as the attribute
 * logicalOp).
 *
 * Allocated zero-filled from the heap; its texts are heap copies owned by
 * whoever owns the item. */
typedef struct RequestInfo {
  char* name;
  char* value;
  char* op;
  char* logOp;
  struct RequestInfo* next;
} RequestInfo;

/* One row of a data response: `valueCount` heap copies of its values. */
typedef struct cp_ResponseRow {
  char** values;
  int valueCount;
  struct cp_ResponseRow* next;
} cp_ResponseRow;

/* A request handed to the provider by cp_WaitForRequest. Every text, item
 * and row is owned by the record and released by cp_FreeRequest;
 * attrGroupHandle is the provider's own handle and is never released. */
typedef struct cp_Request {
  const void* attrGroupHandle;  /* types 1, 3, 4: the group's handle */
  int type;                     /* CP_SHUTDOWN ... CP_DATARESPONSE */
  char* requestId;              /* types 1, 2: the id to answer with */
  char* requestStartedID;       /* types 1, 3, 4, when the agent sent one */
  RequestInfo* requestInfoHead; /* filter items, in the agent's order */
  char* taskCommand;            /* type 2: the command of the task */
  bool shuttingDown;            /* type 4 (and a stop for an unknown group) */
  char* subnode;                /* the subnode the message named, or NULL */
  char* taskRequestUser;        /* type 2: the user, or NULL */
  cp_ResponseRow* responseRows; /* type 5: the rows, or NULL */
  char* responseAttrGroup;      /* type 5: the group of the response */
  int errorRc;                  /* type 5: the agent's error code, else 0 */
} cp_Request;

/* ---- Connection and registration ---- */

/* Sets the agent port for the next open; -1 restores the lookup of CP_PORT
 * in the process environment and then in the open's properties. */
CP_EXPORT void cp_setPort(int port);

/* cp_OpenConnectionWithProperties(NULL, 0). */
CP_EXPORT int cp_OpenConnection(void);

/* Connects to the agent on 127.0.0.1. `properties` holds `count` texts of
 * the form KEY=value: "CP_PORT=<port>" (used when no port was set and CP_PORT
 * is not in the environment), "CP_MULTITHREADED=<anything>" (the provider
 * answers from several threads; never unset) and
 * "CP_INTERRUPTIBLE=<anything>" (cp_InterruptWait also ends a wait under
 * way, at the cost of one more system call per wait; for this connection
 * only). May be NULL when count is 0.
 * The port, from CP_PORT or from the first "CP_PORT=" property, must be a
 * whole number from 1 to 65535 (leading blanks and a '+' allowed); any
 * other text is refused with a record that quotes it, and the result is -1
 * as when no port is given.
 * With nothing listening on the port the open makes four attempts,
 * sleeping 2, 4, 8 and 16 seconds after the failed ones, and returns -2
 * only after those 30 seconds; each failure is recorded whatever the trace
 * classes.
 * The agent variable CDP_CPCI_INITIAL_SIZE sets the initial capacity of
 * message buffers (at least 256). Returns 0, -1 or -2. */
CP_EXPORT int cp_OpenConnectionWithProperties(char** properties, int count);

/* Registers an attribute group under `name` (copied) and `version`; the
 * agent's requests for it carry `handle`, and events name it by `handle`
 * (compared by pointer). A name registered again replaces the earlier
 * registration. The name goes into the registration message as it is, so a
 * name holding ", <, >, & or a control character (below 0x20, or 0x7f) is
 * refused with -4 and an error record that quotes it; a NULL name is
 * refused with -4 and the record "Attribute group name is NULL.". Only
 * while open and not yet registered. Returns 0 or -4. */
CP_EXPORT int cp_RegisterAttrGroup(const char* name, int version,
                                   const void* handle);

/* Sends the registration of every group to the agent and moves to the
 * registered state, also when the message could not be written.
 * Returns 0, -4 (wrong state) or -5. */
CP_EXPORT int cp_RegistrationComplete(void);

/* Closes the connection and drops the registrations, the outstanding
 * requests and the response buffers of every thread. Always 0; safe when
 * nothing is open. */
CP_EXPORT int cp_CloseConnection(void);

/* ---- Requests from the agent ---- */

/* Blocks until the agent sends something the provider must act on and
 * stores a new record in *request, which the caller releases with
 * cp_FreeRequest in every case. Returns 0 with the request described, or
 * -4 (not registered yet) with an empty record. A closed connection gives a
 * CP_SHUTDOWN record. Data and task requests stay outstanding until
 * answered. Call from one thread at a time. */
CP_EXPORT int cp_WaitForRequest(cp_Request** request);

/* Releases a record of cp_WaitForRequest and all it owns; NULL is allowed.
 * Does not answer the request. */
CP_EXPORT void cp_FreeRequest(cp_Request* request);

/* Ends the provider's wait for requests: the next call of
 * cp_WaitForRequest, and, on a connection opened with the property
 * CP_INTERRUPTIBLE=, the one blocked in it, gets a CP_SHUTDOWN record at
 * once, without reading another message from the agent (a message whose
 * first bytes have arrived is read whole first), and so does every later
 * call until the next open. Requests already received stay outstanding:
 * answer them, then call cp_CloseConnection. No error record is written.
 * May be called from any thread and from a signal handler (it is
 * async-signal-safe and keeps errno); a call while no connection is open
 * is forgotten at the next open. */
CP_EXPORT void cp_InterruptWait(void);

/* ---- Data and error responses ---- */

/* Adds one row of `count` values (NULL entries are sent empty) to the
 * response of the outstanding data request `requestId`, in the calling
 * thread's buffer for the request's group. Returns 0, -4, -9 (also for the
 * id of a task request, which stays outstanding) or -10 (no memory: the rows
 * added so far are lost, the request stays outstanding, and its later rows
 * and cp_SendData are refused with -10; answer it with cp_SendError).
 *
 * One buffer per thread and group holds one response at a time: the rows of
 * a request are added and sent from one thread, and that thread finishes
 * them (cp_SendData or cp_SendError) before it adds rows for, or sends,
 * another request of the same group. Rows or a send for request B while the
 * buffer holds unsent rows of another request A that is still outstanding
 * are refused with -9 and an error record naming both ids, and nothing
 * changes: A can still be finished. When A is no longer outstanding
 * (answered from another thread), its rows are dropped with an error record
 * and B goes on; likewise rows of a request answered elsewhere never go out
 * in the answer of a later request that the agent sent with the same id. */
CP_EXPORT int cp_SetAttributeValues(const char** values, int count,
                                    const char* requestId);

/* Adds `rowCount` rows of `valuesPerRow` values each to the response of
 * `requestId`, the values given as one text: rowCount * valuesPerRow texts
 * one after another, each ending with its NUL ("r0v0\0r0v1\0r1v0\0..."),
 * row after row. The same as that many calls of cp_SetAttributeValues with
 * the row's texts, stopping at the first that fails: the same checks, the
 * same bytes (an empty text is written as a NULL value is), the same records
 * (under this function's name, with one flow entry and exit for the whole
 * call), and the result of that call. Rows before a failed one stay added as
 * they would (a -10 loses them all, as there). A `rowCount` below 1 adds
 * nothing and returns 0; a NULL `values` or a `valuesPerRow` below 1 adds
 * rows without values. Meant for callers for whom a call, or an array of
 * pointers, costs much more than a row, such as a provider in another
 * language. */
CP_EXPORT int cp_SetAttributeRows(const char* values, int valuesPerRow,
                                  int rowCount, const char* requestId);

/* Sends the response to data request `requestId` with the rows the calling
 * thread added (none: an empty response) and ends the request, also when
 * the write fails. A request is answered once: of two threads that answer
 * it at the same time (cp_SendData or cp_SendError), one sends and the
 * other gets -9 and sends nothing. Returns 0, -4, -5, -9 (also when the buffer
 * holds unsent rows of another outstanding request, see cp_SetAttributeValues)
 * or -10 (no memory; also when rows of this request were lost: nothing is sent,
 * and the request stays outstanding for cp_SendError). */
CP_EXPORT int cp_SendData(const char* requestId);

/* Answers data request `requestId` with `errorCode` in place of data,
 * dropping any rows the calling thread added for it, and ends the request
 * (once, as cp_SendData). Rows the thread began for another request are
 * left for it. Returns 0, -4, -5, -9 or -10. */
CP_EXPORT int cp_SendError(int errorCode, const char* requestId);

/* ---- Requests, events and task results sent to the agent ---- */

/* cp_SendSubnodeRequestWithFilter(name, NULL, NULL). */
CP_EXPORT int cp_SendRequest(const char* attrGroupName);

/* cp_SendSubnodeRequestWithFilter(name, subnode, NULL). */
CP_EXPORT int cp_SendSubnodeRequest(const char* attrGroupName,
                                    const char* subnode);

/* Asks the agent for the data of group `attrGroupName` (registered or not),
 * optionally for `subnode` and with the filter list `filter` (the caller's;
 * either may be NULL). The answer arrives through cp_WaitForRequest as a
 * CP_DATARESPONSE. Returns the request number (the agent's connection id
 * times 2^28 plus a counter that runs from 0 to 2^28 - 1 and wraps; it is
 * taken also when the write fails), or -4, -5 or -10. Connection ids from 8
 * to 15 make the numbers negative; numbers from -10 to -1 are skipped so
 * that a number never reads as a failure. */
CP_EXPORT int cp_SendSubnodeRequestWithFilter(const char* attrGroupName,
                                              const char* subnode,
                                              RequestInfo* filter);

/* cp_SendSubnodeEventData(values, count, handle, NULL). */
CP_EXPORT int cp_SendEventData(const char** values, int count,
                               const void* handle);

/* Sends one row of `count` values as an event of the group registered with
 * `handle`, optionally for `subnode`. Returns 0, -4, -5, -8 or -10. */
CP_EXPORT int cp_SendSubnodeEventData(const char** values, int count,
                                      const void* handle, const char* subnode);

/* cp_SendSubnodeEventError(errorCode, handle, NULL). */
CP_EXPORT int cp_SendEventError(int errorCode, const void* handle);

/* Sends `errorCode` as an event of the group registered with `handle`,
 * optionally for `subnode`. Returns 0, -4, -5 or -8. */
CP_EXPORT int cp_SendSubnodeEventError(int errorCode, const void* handle,
                                       const char* subnode);

/* cp_SendTaskRCWithOutput(rc, requestId, NULL, 0, NULL, 0). */
CP_EXPORT int cp_SendTaskRC(int rc, const char* requestId);

/* Answers the outstanding task request `requestId` with result code `rc`
 * and `outputCount` output lines; line i carries instance i when i is below
 * `instanceCount` and that instance is not NULL. The task is ended also
 * when the write fails. Returns 0, -4, -5 or -9 (also for the id of a data
 * request, which stays outstanding). */
CP_EXPORT int cp_SendTaskRCWithOutput(int rc, const char* requestId,
                                      const char** instances, int instanceCount,
                                      const char** outputs, int outputCount);

/* ---- Configuration ---- */

/* Configuration queries: the stored text for a property, or NULL. The text
 * belongs to the library; the caller must not free it. */
CP_EXPORT const char* cp_GetConfigurationProperty(const char* name);
CP_EXPORT const char* cp_GetSubnodeConfigurationProperty(
    const char* property, const char* subnodeType, const char* subnodeKey);

/* ---- Results and versions ---- */

/* A short fixed text saying what `result`, a result of the functions
 * above, means (for example "called in the wrong connection state" for
 * -4); "unknown result" for a value that is none of them. */
CP_EXPORT const char* cp_ResultText(int result);

/* The version of the library actually loaded, as "MAJOR.MINOR.PATCH". */
CP_EXPORT const char* cp_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* CPCI_CPCI_H_ */
