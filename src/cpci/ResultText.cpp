// What a result of the library means, and which library is loaded: texts
// that the C++ and Python interfaces and C providers show to people.

#include "cpci/cpci.h"

const char* cp_ResultText(int result) {
  switch (result) {
    case 0:
      return "success";
    case -1:
      return "no agent port: CP_PORT is unset or not a port";
    case -2:
      return "the connection to the agent could not be opened";
    case -4:
      return "called in the wrong connection state";
    case -5:
      return "the message could not be written to the connection";
    case -8:
      return "no attribute group is registered with that handle";
    case -9:
      return "the request id is not outstanding";
    case -10:
      return "no memory for the message buffer";
    default:
      return "unknown result";
  }
}

const char* cp_Version(void) { return CPCI_VERSION_STRING; }
