// ClientRequestXMLHandler: reads one message of the agent.
//
// The handler is flat: it acts on each start tag by the element's name
// alone, wherever the element stands, and ignores end tags, text and
// nesting. What it finds goes into flags, texts, a list of filter items and
// a list of response rows, which the dispatcher reads after the parse
// through the getters and the public members. A later value of a
// member replaces an earlier one; filter items and rows keep document order.
//
// The elements it knows, with the attributes it reads (any element may also
// carry subnode):
//   dataRequest id requestStartedID   taskRequest id       attrGroup name
//   error rc                          task command user
//   startRequestInfo requestStartedID ag
//   stopRequestInfo requestStartedID ag shuttingDown
//   requestInfo name value op logOp   (one filter item each)
//   dataResponse id                   in (a new row)       a v (a value)
//   connection id                     shutdown
// A notification is valid only when the group name and requestStartedID
// are known once its own attributes are read.
//
// The texts (ids, names, filter items, row values) point into the parsed
// message, where the parser ended each with a NUL: they live as long as the
// caller keeps that text, and until reset(). The lists of filter items and
// rows are the handler's and live until reset() or the handler's end, in
// blocks that it releases as a whole, so a response of many rows costs a
// few allocations rather than one per value, and a short message none.
//
// Thread-safety: a handler belongs to the thread that parses the message.
#ifndef CPCI_CPCI_CLIENTREQUESTXMLHANDLER_H_
#define CPCI_CPCI_CLIENTREQUESTXMLHANDLER_H_

#include <cstddef>

#include "cpci/cpci.h"
#include "util/List.h"
#include "xml/XMLHandler.h"

class ClientRequestXMLHandler final : public XMLHandler {
 public:
  // An attribute value and its length; `text` is NULL when absent.
  struct Value {
    const char* text;
    size_t length;
  };

  ClientRequestXMLHandler();
  ~ClientRequestXMLHandler() override;

  // Forgets the message read so far: every getter and member is as after
  // construction, and what they returned is released. The first block is
  // kept, so a reused handler reads short messages without allocating.
  // The trace classes in force now (flow and detail) hold for the handler's
  // records until the next reset.
  void reset();

  // Records what the element `name` carries.
  void startElement(const char* name, HashMap* attributes) override;
  // Does nothing but the trace events.
  void endElement(const char* name) override;
  // startElement and, for an empty-element tag, endElement, reading the
  // attributes from the parser's array.
  void startTag(const char* name, HashMap* attributes, const XMLAttribute* list,
                int count, bool empty) override;
  // False: startTag reads the map only when the parser has no array.
  bool wantsAttributeMap() const override { return false; }
  using XMLHandler::fatalError;
  // Writes the message as a trace record whatever the trace classes; what
  // was recorded before the error stays.
  void fatalError(const char* message) override;

  // The attribute-group name, or NULL.
  const char* getAttrGroup();
  const char* getTaskRequest() const { return taskCommand; }
  const char* getTaskRequestUser() const { return taskRequestUser; }
  bool isDataRequest() const { return dataRequest; }
  bool isTaskRequest() const { return taskRequest; }
  bool isRequestStartedRequest() const { return requestStartedRequest; }
  bool isRequestStoppedRequest() const { return requestStoppedRequest; }
  bool isShuttingDown() const { return shuttingDown; }
  bool isShutdownRequest() const { return shutdownRequest; }
  bool isConnection() const { return connection; }
  bool isDataResponse() const { return dataResponse; }
  // The filter items in document order, or NULL.
  RequestInfo* getRequestInfoHead() const { return requestInfoHead; }
  // The rows of a data response: a List of List* rows whose elements are
  // char* values; NULL when no `in` element was seen. Rows are for reading
  // (getCount, get): their arrays belong to the handler's blocks, so a row
  // must not be added to or deleted.
  List* getResponseDataList() const { return responseDataList; }

 private:
  char* attrGroupName;
  char* taskCommand;

 public:
  char* requestId;
  char* requestStartedID;
  char* subnode;

 private:
  RequestInfo* requestInfoHead;
  bool dataRequest;
  bool taskRequest;
  bool requestStartedRequest;
  bool requestStoppedRequest;
  bool shuttingDown;
  bool shutdownRequest;
  bool connection;

 public:
  int connectionId;

 private:
  char* taskRequestUser;
  bool dataResponse;
  List* responseDataList;  // &rowList once a row was seen, else NULL

 public:
  int errorRc;

 private:
  RequestInfo* requestInfoTail;  // last filter item, for appending
  List* lastRow;                 // last row of responseDataList
  // The filter items and rows live in blocks released with the
  // handler; each block's first word points to the block before it. The
  // first block is part of the handler, so a short message allocates none.
  char* block;
  size_t blockUsed;
  size_t blockSize;
  alignas(8) char firstBlock[1024];
  // The rows of the message; its array is kept across messages up to
  // kKeptRowSlots rows.
  static constexpr int kKeptRowSlots = 1280;
  List rowList;
  // Neither flow nor detail records were on at the last reset: rows and
  // values then skip the trace scopes of startElement and endElement.
  bool quiet;

  void releaseCopies();
  bool quickTag(const char* name, const XMLAttribute* list, int count);
  template <typename Attributes>
  void record(const char* name, Attributes& attributes);
  bool addRequestInfo(Value itemName, Value itemValue, Value op, Value logOp);
  void addRow();
  bool addValue(Value value);
  void* allocate(size_t size, size_t alignment);
  void* allocateInNewBlock(size_t size);
  char* textOf(Value value);
  void replaceText(char** member, Value value);
};

#endif  // CPCI_CPCI_CLIENTREQUESTXMLHANDLER_H_
