/* rows_provider: answers every data request for the group "Rows" with N
 * identical rows of ten values (N from its argument, default 100), as fast
 * as the C interface allows. bench/rows_provider.py is its twin in Python:
 * bench_provider drives both on the same requests. */
#include <cpci/cpci.h>
#include <stdio.h>
#include <stdlib.h>

static const char* const ROW[10] = {"12345", "abcde", "00001", "2.5",   "66666",
                                    "Epoch", "ready", "31415", "node1", "up"};
static const int groupHandle = 0;

int main(int argc, char** argv) {
  cp_Request* request = NULL;
  int rows = argc > 1 ? atoi(argv[1]) : 100;
  int running = 1;

  if (cp_OpenConnection() != 0 ||
      cp_RegisterAttrGroup("Rows", 1, &groupHandle) != 0 ||
      cp_RegistrationComplete() != 0) {
    fprintf(stderr, "rows_provider: cannot register with the agent\n");
    cp_CloseConnection();
    return 1;
  }
  while (running) {
    if (cp_WaitForRequest(&request) != 0)
      running = 0;
    else if (request->type == CP_SHUTDOWN)
      running = 0;
    else if (request->type == CP_COLLECTDATA) {
      int r, rc = 0;
      for (r = 0; r < rows && rc == 0; r++)
        rc = cp_SetAttributeValues((const char**)ROW, 10, request->requestId);
      if (rc == 0)
        rc = cp_SendData(request->requestId);
      else
        cp_SendError(1, request->requestId);
      if (rc != 0) fprintf(stderr, "rows_provider: answer failed: %d\n", rc);
    }
    cp_FreeRequest(request);
  }
  cp_CloseConnection();
  return 0;
}
