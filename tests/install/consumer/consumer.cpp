// A provider that links the installed library: without an agent port the
// connection must fail with -1, and waiting must refuse with -4.
#include <cpci/cpci.h>

#include <cstdio>
#include <cstdlib>

int main() {
  unsetenv("CP_PORT");
  int rc = cp_OpenConnection();
  cp_Request* request = nullptr;
  int wait = cp_WaitForRequest(&request);
  cp_FreeRequest(request);
  if (rc != -1 || wait != -4) {
    std::printf("unexpected results: open %d, wait %d\n", rc, wait);
    return 1;
  }
  return 0;
}
