/* The same check as consumer.cpp, compiled as C against pkg-config flags. */
#define _POSIX_C_SOURCE 200112L
#include <cpci/cpci.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  cp_Request* request = NULL;
  int rc, wait;
  unsetenv("CP_PORT");
  rc = cp_OpenConnection();
  wait = cp_WaitForRequest(&request);
  cp_FreeRequest(request);
  if (rc != -1 || wait != -4) {
    printf("unexpected results: open %d, wait %d\n", rc, wait);
    return 1;
  }
  return 0;
}
