// A provider built on the library, for the agent's end-to-end tests: it
// shows that what the agent sends is what the library understands, and that
// the agent reads what the library writes.
//
// It registers Epoch (version 1) and Epoch_All (version 2), asks the agent
// for Epoch data once, and then:
//   request started   -> an event of Epoch: the rsid, then NAME=VALUE for
//                        each filter item, op and logOp appended when given
//   data request      -> Epoch: two rows with values that need escaping;
//                        Epoch_All: error 3
//   task request      -> result 0 with two outputs, the first with the user
//   request stopped   -> an error event of the group: 1 when the agent is
//                        shutting down, else 0
//   data response     -> an event of Epoch: the group, the number of rows,
//                        the first value, the error code
//   shutdown          -> closes and exits 0
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cpci/cpci.h"

namespace {

int epochHandle, epochAllHandle;

int event(const void* handle, const std::vector<std::string>& texts) {
  std::vector<const char*> values;
  for (const std::string& t : texts) values.push_back(t.c_str());
  return cp_SendEventData(values.data(), static_cast<int>(values.size()),
                          handle);
}

void serve(const cp_Request* r) {
  switch (r->type) {
    case CP_REQUESTSTARTED: {
      std::vector<std::string> row{r->requestStartedID ? r->requestStartedID
                                                       : "-"};
      for (const RequestInfo* i = r->requestInfoHead; i; i = i->next) {
        std::string item = std::string(i->name) + "=" + i->value;
        if (i->op) item += std::string(" op ") + i->op;
        if (i->logOp) item += std::string(" logOp ") + i->logOp;
        row.push_back(item);
      }
      event(r->attrGroupHandle, row);
      break;
    }
    case CP_COLLECTDATA:
      if (r->attrGroupHandle == &epochAllHandle) {
        cp_SendError(3, r->requestId);
        break;
      } else {
        const char* row1[] = {r->requestId, "a<b & \"c\"", "line\nbreak"};
        const char* row2[] = {"", r->subnode ? r->subnode : "-", nullptr};
        cp_SetAttributeValues(row1, 3, r->requestId);
        cp_SetAttributeValues(row2, 3, r->requestId);
        cp_SendData(r->requestId);
      }
      break;
    case CP_TASKREQUEST: {
      const char* outputs[] = {r->taskCommand, "second <line>"};
      const char* insts[] = {r->taskRequestUser ? r->taskRequestUser : "-"};
      cp_SendTaskRCWithOutput(0, r->requestId, insts, 1, outputs, 2);
      break;
    }
    case CP_REQUESTSTOPPED:
      cp_SendEventError(r->shuttingDown ? 1 : 0, r->attrGroupHandle);
      break;
    case CP_DATARESPONSE: {
      int rows = 0;
      for (const cp_ResponseRow* row = r->responseRows; row; row = row->next)
        rows++;
      const cp_ResponseRow* first = r->responseRows;
      event(&epochHandle, {r->responseAttrGroup ? r->responseAttrGroup : "-",
                           std::to_string(rows),
                           first && first->valueCount ? first->values[0] : "-",
                           std::to_string(r->errorRc)});
      break;
    }
  }
}

}  // namespace

int main() {
  if (cp_OpenConnection() != 0) return 10;
  if (cp_RegisterAttrGroup("Epoch", 1, &epochHandle) != 0 ||
      cp_RegisterAttrGroup("Epoch_All", 2, &epochAllHandle) != 0 ||
      cp_RegistrationComplete() != 0)
    return 11;
  if (cp_SendRequest("Epoch") < 0) return 12;
  while (true) {
    cp_Request* r = nullptr;
    if (cp_WaitForRequest(&r) != 0) return 13;
    if (r->type == CP_SHUTDOWN) {
      cp_FreeRequest(r);
      break;
    }
    serve(r);
    cp_FreeRequest(r);
  }
  cp_CloseConnection();
  return 0;
}
